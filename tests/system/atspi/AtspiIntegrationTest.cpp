// Reads real text fields of another process over the accessibility bus. Needs an X server and a
// session bus with the accessibility bus (run under tools/with-test-services.sh).
#include "ScopedHook.h"
#include "app/BrowserContext.h"
#include "platform/linux/AtspiBrowserWindows.h"
#include "platform/linux/AtspiFocusedElement.h"
#include "system/AccessibilityService.h"
#include "system/ContextService.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>

namespace {

// Waits for another process to do something, serving our event loop meanwhile.
bool waitFor(const std::function<bool()>& condition, int milliseconds = 10000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

std::shared_ptr<AtspiFocusedElement>& facility()
{
    static std::shared_ptr<AtspiFocusedElement> instance;
    return instance;
}

// Publishes the process's top-level window as the active one, as a window manager would (none
// runs on the test display). False when the process has no named window.
bool publishActiveWindow(qint64 pid)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    Window found = None;
    Window rootReturn = 0, parentReturn = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    XQueryTree(display, DefaultRootWindow(display), &rootReturn, &parentReturn, &children, &count);
    for (unsigned int i = 0; i < count && found == None; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, remaining = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                &remaining, &data) == Success && data && items == 1
            && static_cast<qint64>(*reinterpret_cast<unsigned long*>(data)) == pid) {
            // The toolkit's hidden leader window carries the process id too; take the shown one.
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
                found = children[i];
        }
        if (data)
            XFree(data);
    }
    if (children)
        XFree(children);
    if (found != None) {
        const long value = static_cast<long>(found);
        XChangeProperty(display, DefaultRootWindow(display), activeAtom, XA_WINDOW, 32, PropModeReplace,
            reinterpret_cast<const unsigned char*>(&value), 1);
    } else {
        XDeleteProperty(display, DefaultRootWindow(display), activeAtom);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return found != None;
}

// Runs a window of another process and reads it; the window takes commands on standard input.
class AtspiIntegration : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<FocusedElement>> sharedFocusedElement;

    static void SetUpTestSuite()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            return;
        if (!facility())
            facility() = std::make_shared<AtspiFocusedElement>();
    }

    void SetUp() override { launch(QStringLiteral(KIV_FIELD_WINDOW), {}); }

    void launch(const QString& program, const QStringList& arguments)
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "no X display";
        ASSERT_TRUE(facility()->isTrusted()) << "the accessibility bus is not enabled";
        sharedFocusedElement.emplace(facility());

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        env.remove("KIV_TEST_KEEP_DISPLAY");
        helper.setProcessEnvironment(env);
        helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper.start(program, arguments);
        ASSERT_TRUE(helper.waitForStarted(10000));
        ASSERT_EQ(readLine(), "ready");
        helper.write("pid\n");
        pid = readLine().toLongLong();
        ASSERT_GT(pid, 0);
        // The helper's line edit has the focus once its window is up.
        ASSERT_TRUE(waitFor([&] { return focusedIs(ElementRole::textField, false); }))
            << "the helper's line edit never had the focus";
    }

    void TearDown() override
    {
        sharedFocusedElement.reset();
        if (helper.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(helper.processId()), SIGCONT);
            helper.closeWriteChannel();
            if (!helper.waitForFinished(5000))
                helper.kill();
            helper.waitForFinished(5000);
        }
    }

    QByteArray readLine()
    {
        while (!helper.canReadLine())
            if (!helper.waitForReadyRead(10000))
                return QByteArray();
        return helper.readLine().trimmed();
    }
    void command(const QByteArray& line)
    {
        helper.write(line + '\n');
        ASSERT_EQ(readLine(), "ok") << line.constData();
    }
    bool focusedIs(ElementRole role, bool secure)
    {
        const FocusQuery focus = facility()->focusedElement();
        return focus.element && focus.element->role() == role && focus.element->isSecure() == secure;
    }
    void focusField(const QByteArray& name, ElementRole role, bool secure)
    {
        command("focus " + name);
        ASSERT_TRUE(waitFor([&] { return focusedIs(role, secure); })) << name.constData();
    }

    QProcess helper;
    qint64 pid = 0;
    ContextService context;
};

TEST_F(AtspiIntegration, ReadsTheFactsOfEachKindOfField)
{
    auto facts = AccessibilityService::focusedFieldContext();
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->isTextField);
    EXPECT_FALSE(facts->isSecure);
    EXPECT_EQ(facts->label, QStringLiteral("Subject"));  // the placeholder comes first

    focusField("password", ElementRole::textField, true);
    facts = AccessibilityService::focusedFieldContext();
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->isTextField);
    EXPECT_TRUE(facts->isSecure);

    focusField("area", ElementRole::textArea, false);
    facts = AccessibilityService::focusedFieldContext();
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->isTextField);
    EXPECT_FALSE(facts->isSecure);
    EXPECT_EQ(facts->label, QStringLiteral("Notes"));  // description before name
    EXPECT_TRUE(context.hasFocusedTextInput());
}

TEST_F(AtspiIntegration, ReadsValueAndTheTextAroundTheCaret)
{
    command("text line Hello brave world");
    command("caret line 11");
    ASSERT_TRUE(waitFor([&] { return context.textBeforeCaret(64) == QStringLiteral("Hello brave"); }));
    EXPECT_EQ(context.textBeforeCaret(5), QStringLiteral("brave"));
    EXPECT_EQ(context.textAfterCaret(64), QStringLiteral(" world"));
    const FocusQuery focus = facility()->focusedElement();
    ASSERT_TRUE(focus.element);
    EXPECT_EQ(focus.element->value(), QStringLiteral("Hello brave world"));
    EXPECT_EQ(focus.element->selectionStart(), 11);
    EXPECT_EQ(focus.element->isValueSettable(), true);
    EXPECT_TRUE(context.hasFocusedTextInput());

    command("caret line 0");
    ASSERT_TRUE(waitFor([&] { return context.textBeforeCaret(64) == QString(); }));
    EXPECT_EQ(context.textAfterCaret(5), QStringLiteral("Hello"));
}

TEST_F(AtspiIntegration, CountsUtf16UnitsOutsideTheBasicPlane)
{
    // Two thumbs-up (two units each) before the caret, one after.
    focusField("area", ElementRole::textArea, false);
    command("text area \\ud83d\\udc4d\\ud83d\\udc4d ok \\ud83d\\udc4d end");
    command("caret area 8");  // after "ok " (4 + 4 units)
    ASSERT_TRUE(waitFor([&] { return context.textBeforeCaret(64).has_value() && context.textBeforeCaret(64)->size() == 8; }))
        << context.textBeforeCaret(64).value_or("(none)").toStdString() << " | "
        << facility()->focusedElement().element->value().value_or("(none)").toStdString() << " | "
        << facility()->focusedElement().element->selectionStart().value_or(-5);
    EXPECT_EQ(context.textBeforeCaret(64), QStringLiteral("\U0001F44D\U0001F44D ok "));
    EXPECT_EQ(context.textAfterCaret(64), QStringLiteral("\U0001F44D end"));
    // A range that would start inside a pair gives no half of it.
    EXPECT_EQ(context.textBeforeCaret(5), QStringLiteral(" ok "));
}

TEST_F(AtspiIntegration, TheLatchedElementIsReadAgainAfterItsTextChanges)
{
    command("text line first");
    AccessibilityService service;
    ASSERT_TRUE(service.startMonitoring());
    ASSERT_TRUE(service.monitoredElement());

    // The user moves on; the watch still reads the field it latched.
    focusField("area", ElementRole::textArea, false);
    command("text line first, corrected");
    EXPECT_TRUE(waitFor([&] { return service.monitoredElement()->value() == QStringLiteral("first, corrected"); }));

    QSignalSpy changed(&service, &AccessibilityService::monitoredElementChanged);
    ASSERT_TRUE(service.startMonitoring());  // now the area
    EXPECT_EQ(changed.count(), 1);
    ASSERT_TRUE(service.startMonitoring());  // the same area again
    EXPECT_EQ(changed.count(), 1);
    service.stopMonitoring();
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(AtspiIntegration, LongTextIsReadWhole)
{
    focusField("area", ElementRole::textArea, false);
    QByteArray longText;
    for (int i = 0; i < 21000; ++i)
        longText += "word word ";  // 210 000 characters
    longText += "\\ud83d\\udc4dend";
    command("text area " + longText);
    command("caret area 210002");
    ASSERT_TRUE(waitFor([&] {
        const auto before = context.textBeforeCaret(64);
        return before && before->endsWith(QStringLiteral("\U0001F44D"));
    }));
    EXPECT_EQ(context.textBeforeCaret(64)->size(), 64);
    EXPECT_EQ(context.textAfterCaret(64), QStringLiteral("end"));
    const FocusQuery focus = facility()->focusedElement();
    ASSERT_TRUE(focus.element);
    EXPECT_EQ(focus.element->value()->size(), 210005);
}

TEST_F(AtspiIntegration, AnApplicationThatDoesNotAnswerCostsOnlyTheTimeout)
{
    command("text line still here");
    const FocusQuery before = facility()->focusedElement();
    ASSERT_TRUE(before.element);
    ::kill(static_cast<pid_t>(helper.processId()), SIGSTOP);

    QElapsedTimer clock;
    clock.start();
    const auto facts = AccessibilityService::focusedFieldContext();
    const qint64 factsMs = clock.restart();
    const auto value = before.element->value();
    const qint64 valueMs = clock.elapsed();
    ::kill(static_cast<pid_t>(helper.processId()), SIGCONT);

    // Nothing is made up from what was cached, and the waits end: the bounds are far above the
    // time-outs (0.5 s for the facts, 0.8 s otherwise; a call may take two), to tell a wait that
    // ends from one that hangs.
    std::printf("unanswered reads: field facts %lld ms, value %lld ms\n", static_cast<long long>(factsMs),
        static_cast<long long>(valueMs));
    EXPECT_FALSE(value.has_value());
    EXPECT_LT(factsMs, 4000) << "field facts waited " << factsMs << " ms";
    EXPECT_LT(valueMs, 4000) << "value waited " << valueMs << " ms";
    EXPECT_FALSE(facts.has_value());

    // Answering again, it reads as before.
    EXPECT_TRUE(waitFor([&] {
        const FocusQuery focus = facility()->focusedElement();
        return focus.element && focus.element->value() == QStringLiteral("still here");
    }));
}

TEST_F(AtspiIntegration, AnElementThatDisappearsReadsAsNothing)
{
    const FocusQuery focus = facility()->focusedElement();
    ASSERT_TRUE(focus.element);
    helper.closeWriteChannel();
    ASSERT_TRUE(helper.waitForFinished(10000));
    EXPECT_FALSE(focus.element->value());
    EXPECT_FALSE(focus.element->selectionStart());
    EXPECT_TRUE(waitFor([&] { return !facility()->focusedElement().element; }));
    EXPECT_FALSE(AccessibilityService::focusedFieldContext());
    EXPECT_FALSE(context.textBeforeCaret(64));
}

TEST_F(AtspiIntegration, BrowserWindowTitleComesFromTheActiveWindow)
{
    command("title Inbox \\u2014 Gmail");
    ASSERT_TRUE(publishActiveWindow(pid));

    AtspiBrowserWindows windows(facility());
    std::optional<BrowserWindow> window;
    EXPECT_TRUE(waitFor([&] {
        window = windows.focusedWindow(pid);
        return window && window->title == QStringLiteral("Inbox \u2014 Gmail");
    }));
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->document);  // a line edit lies in no web document
    EXPECT_FALSE(windows.focusedWindow(pid + 100000));  // another process has no window here
    publishActiveWindow(0);
}

// A GTK entry with a placeholder inside a web document, as in a browser. GTK counts offsets in code
// points on the bus.
class AtspiGtkIntegration : public AtspiIntegration {
protected:
    void SetUp() override { launch(QStringLiteral("/usr/bin/python3"), {QStringLiteral(KIV_GTK_FIELD_WINDOW)}); }
};

TEST_F(AtspiGtkIntegration, ThePlaceholderAttributeIsTheLabel)
{
    const auto facts = AccessibilityService::focusedFieldContext();
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->isTextField);
    EXPECT_FALSE(facts->isSecure);
    EXPECT_EQ(facts->label, QStringLiteral("Search mail"));
}

TEST_F(AtspiGtkIntegration, CodePointOffsetsBecomeUtf16Units)
{
    command("text a\\ud83d\\ude00bc\\ud83d\\udc4d");
    command("caret 2");  // after the first emoji, in characters
    ASSERT_TRUE(waitFor([&] { return context.textBeforeCaret(64) == QStringLiteral("a\U0001F600"); }));
    const FocusQuery focus = facility()->focusedElement();
    ASSERT_TRUE(focus.element);
    EXPECT_EQ(focus.element->selectionStart(), 3);
    EXPECT_EQ(context.textAfterCaret(64), QStringLiteral("bc\U0001F44D"));
    EXPECT_EQ(context.textAfterCaret(3), QStringLiteral("bc"));  // no half of the last emoji
    EXPECT_EQ(focus.element->stringForRange(1, 2), QStringLiteral("\U0001F600"));
    EXPECT_EQ(focus.element->stringForRange(1, 4), QStringLiteral("\U0001F600bc"));
    EXPECT_EQ(focus.element->value(), QStringLiteral("a\U0001F600bc\U0001F44D"));
}

TEST_F(AtspiGtkIntegration, LongTextIsConvertedWhole)
{
    // Characters outside the Basic Multilingual Plane all along the text before a distant caret:
    // every unit before it has to be counted. (A GTK entry holds at most 65 535 bytes.)
    QByteArray longText;
    for (int i = 0; i < 5000; ++i)
        longText += "word \\ud83d\\udc4d ";  // 7 characters, 8 UTF-16 units
    longText += "end";
    command("text " + longText);
    command("caret 35000");
    QElapsedTimer clock;
    ASSERT_TRUE(waitFor([&] {
        clock.start();
        const auto before = context.textBeforeCaret(64);
        return before && before->endsWith(QStringLiteral("word \U0001F44D "));
    })) << context.textBeforeCaret(64).value_or("(none)").toStdString() << " | "
        << facility()->focusedElement().element->selectionStart().value_or(-5) << " | "
        << facility()->focusedElement().element->value().value_or("(none)").size();
    std::printf("64 units before a caret at 40 000 units: %lld ms\n", static_cast<long long>(clock.elapsed()));
    const FocusQuery focus = facility()->focusedElement();
    ASSERT_TRUE(focus.element);
    EXPECT_EQ(focus.element->selectionStart(), 40000);
    EXPECT_EQ(context.textAfterCaret(64), QStringLiteral("end"));
    EXPECT_EQ(focus.element->value()->size(), 40003);
}

TEST_F(AtspiGtkIntegration, TheBrowserLocationIsTheDocumentAddress)
{
    ASSERT_TRUE(publishActiveWindow(pid));
    AtspiBrowserWindows windows(facility());
    const std::optional<BrowserWindow> window = windows.focusedWindow(pid);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->document, QStringLiteral("https://mail.google.com/mail/u/0/#inbox"));
    EXPECT_EQ(window->title, QStringLiteral("Web page"));

    // Through the dictation context, as a browser in front.
    const TestSupport::ScopedShared<BrowserWindows> sharedBrowserWindows{std::make_shared<AtspiBrowserWindows>(facility())};
    RunningApplication browser;
    browser.bundleIdentifier = QStringLiteral("firefox");
    browser.processIdentifier = pid;
    const std::optional<BrowserLocation> location = BrowserContext::currentLocation(browser);
    ASSERT_TRUE(location);
    EXPECT_EQ(location->kind(), BrowserLocation::document);
    EXPECT_EQ(BrowserContext::tagForHost(location->text()), QStringLiteral("Email"));
    publishActiveWindow(0);
}

}  // namespace
