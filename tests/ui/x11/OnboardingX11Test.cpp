// Needs an X server and xdotool (run under tools/with-test-services.sh): the onboarding window is
// shown on it and driven with keys typed through XTEST, as a user's keyboard would.
#include "FakeAudioDevices.h"
#include "FakeLoginItems.h"
#include "FakeNotifications.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "system/PermissionsService.h"
#include "system/SoundService.h"
#include "text/TranscriptCleaner.h"
#include "ui/onboarding/OnboardingFooter.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/theme/BrandMarks.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <optional>

namespace {

// Not X11Wait.h: Xlib's Bool macro breaks this file's moc output (QMetaType::Bool), and nothing
// here talks to the X server directly.
bool waitUntil(const std::function<bool()>& condition, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    // Polls instead of sleeping: each round runs pending Qt events for up to 20 ms, and the wait
    // gives up with false once more than ms milliseconds (5000 by default) have passed.
    while (!condition()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void xdotool(const QStringList& args)
{
    // ASSERT inside a void helper returns only from the helper, so a failed xdotool run marks the
    // test failed, but the caller goes on.
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), args), 0) << args.join(' ').toStdString();
}

// Swaps audio devices, notifications and login items for fakes and installs an accessibility probe
// whose check always answers true, so the onboarding runs without real system services.
class OnboardingX11 : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<AudioDevices>> sharedAudioDevices;
    std::optional<TestSupport::ScopedShared<Notifications>> sharedNotifications;
    std::optional<TestSupport::ScopedShared<LoginItems>> sharedLoginItems;
    std::optional<TestSupport::ScopedHook<PermissionsService::AccessibilityProbe>> accessibilityProbe;

    void SetUp() override
    {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            GTEST_SKIP() << "no X display";
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            GTEST_SKIP() << "no xdotool";
        // Defaults are reset before any fake or view exists, so no earlier test's stored choices
        // leak in.
        TestSupport::resetDefaults();
        sharedAudioDevices.emplace(audio);
        sharedNotifications.emplace(notifications);
        sharedLoginItems.emplace(loginItems);
        // Notifications start out authorized.
        notifications->authorization = NotificationAuthorization::authorized;
        accessibilityProbe.emplace(&PermissionsService::setAccessibilityProbe,
            PermissionsService::AccessibilityProbe{[] { return true; }, [] {}});
    }

    std::shared_ptr<FakeAudioDevices> audio = std::make_shared<FakeAudioDevices>();
    std::shared_ptr<FakeNotifications> notifications = std::make_shared<FakeNotifications>();
    std::shared_ptr<FakeLoginItems> loginItems = std::make_shared<FakeLoginItems>();
};

// The warm-up's record, already finished.
class Finished : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isFinished READ isFinished CONSTANT)
public:
    // A constant true, exposed as a Qt property; it is passed to the view as services.setup.
    bool isFinished() const { return true; }
};

TEST_F(OnboardingX11, WalksFromWelcomeToDoneWithTheKeyboardOnTheDesktop)
{
    PermissionsService perms;
    TranscriptCleaner cleaner;
    Finished setup;
    OnboardingView::Services services;
    services.perms = &perms;
    services.cleaner = &cleaner;
    services.setup = &setup;
    services.currentMicrophone = [] { return AudioInputInfo::Device{QStringLiteral("Built-in"), 48000, false}; };
    // The rewrite coroutine hands the text back unchanged.
    services.rewrite = [](QString text, RephraseTone, CancelToken) -> QCoro::Task<QString> { co_return text; };

    // The host as the application makes it: the window follows the reported height, clamped.
    QWidget window;
    window.setWindowTitle(QStringLiteral("Welcome to Kiv"));
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    bool finished = false;
    auto* view = new OnboardingView(services, Theme::theme(ThemeID::kiv), false, [&] { finished = true; window.close(); },
                                    [&window](double h) { window.setFixedHeight(OnboardingGates::windowHeight(h)); });
    layout->addWidget(view);
    window.show();
    window.activateWindow();
    // Passes as soon as either the widget is active or any window of the application has the
    // focus.
    ASSERT_TRUE(waitUntil([&] { return window.isActiveWindow() || QGuiApplication::focusWindow(); }));
    EXPECT_GE(window.height(), OnboardingGates::minimumWindowHeight);
    EXPECT_LE(window.height(), OnboardingGates::maximumWindowHeight);
    // The native window id in decimal, the form xdotool's --window takes.
    const QString id = QString::number(window.winId());

    const QStringList pages{"permissionsStep", "transcribeStep"};
    for (const QString& page : pages) {
        // --sync makes xdotool wait until the focus has really moved, so the Return that follows
        // reaches this window.
        xdotool({"windowfocus", "--sync", id});
        xdotool({"key", "--window", id, "Return"});
        ASSERT_TRUE(waitUntil([&] { return view->page()->objectName() == page; })) << page.toStdString();
    }
    // The warm-up has finished: Return shows the practice, which takes the caret.
    xdotool({"key", "--window", id, "Return"});
    ASSERT_TRUE(waitUntil([&] { return view->modelsReady(); }));
    auto* field = view->page()->findChild<QPlainTextEdit*>(QStringLiteral("practiceField"));
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
    xdotool({"type", "--window", id, "Lunch on Thursday"});
    // Shift+Return puts a line break in the practice field and does not advance, so the text
    // becomes "Lunch on Thursday\nok".
    xdotool({"key", "--window", id, "shift+Return"});
    xdotool({"type", "--window", id, "ok"});
    ASSERT_TRUE(waitUntil([&] { return field->toPlainText() == QStringLiteral("Lunch on Thursday\nok"); }))
        << field->toPlainText().toStdString();
    // With text in the practice field, the primary button is enabled.
    EXPECT_TRUE(view->footer()->primaryButton()->isEnabled());

    // Each Return moves exactly one page on, and every page keeps the window's height within the
    // clamp.
    for (const QString page : {"practiceStep", "soundStep", "modesStep", "appearanceStep", "loginStep"}) {
        xdotool({"key", "--window", id, "Return"});
        ASSERT_TRUE(waitUntil([&] { return view->page()->objectName() == page; })) << page.toStdString();
        EXPECT_GE(window.height(), OnboardingGates::minimumWindowHeight);
        EXPECT_LE(window.height(), OnboardingGates::maximumWindowHeight);
    }
    EXPECT_EQ(view->footer()->primaryButton()->text(), QStringLiteral("Done"));
    xdotool({"key", "--window", id, "Return"});
    // Return on the page labelled Done runs the finish callback, which also closes the window.
    EXPECT_TRUE(waitUntil([&] { return finished; }));
}

TEST_F(OnboardingX11, EscapeClosesTheWindowWithoutFinishing)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    bool finished = false;
    double reported = 0;
    // The third callback closes the host window, which is what Escape ends up calling in this
    // test.
    layout->addWidget(makeOnboardingContent([&] { finished = true; }, [&](double h) { reported = h; },
                                            [&window] { window.close(); }));
    window.show();
    window.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return window.isVisible() && QGuiApplication::focusWindow(); }));
    // A reported height above 1 shows the content has laid itself out and told its host.
    EXPECT_GT(reported, 1);
    xdotool({"windowfocus", "--sync", QString::number(window.winId())});
    xdotool({"key", "--window", QString::number(window.winId()), "Escape"});
    EXPECT_TRUE(waitUntil([&] { return !window.isVisible(); }));
    // Closing with Escape never runs the finish callback.
    EXPECT_FALSE(finished);
}

}  // namespace

#include "OnboardingX11Test.moc"
