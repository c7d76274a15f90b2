// The welcome guide of the real kiv program as a new user meets it on the test desktop's sway,
// which runs no XWayland: Kiv's windows are native Wayland windows there, no key reaches Kiv, and
// the practice dictation is started and ended with `kiv --toggle`. Controls are read and pressed
// through the accessibility bus, as a screen reader would.
#include "AccessibleKiv.h"
#include "EndToEndSupport.h"
#include "KivSessionTest.h"
#include "SwayVirtualPointer.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

#include <optional>

namespace {

using EndToEnd::AccessibleKiv;
using EndToEnd::waitUntil;

// Where sway keeps the window of a process (the one of that title, where one is named): floating
// or tiled, its size with the decoration sway draws, and where its inside lies on the output; none
// when it has none.
struct SwayWindow {
    bool floating = false;
    QSize size;
    QRect inside;
};
std::optional<SwayWindow> swayWindow(qint64 pid, const QString& title = {})
{
    std::optional<SwayWindow> window;
    EndToEnd::visitSwayTree([&](const QJsonObject& node, bool floating) {
        if (node.value(QStringLiteral("pid")).toInteger() != pid)
            return false;
        if (!title.isEmpty() && node.value(QStringLiteral("name")).toString() != title)
            return false;
        const QJsonObject rect = node.value(QStringLiteral("rect")).toObject();
        const QJsonObject inside = node.value(QStringLiteral("window_rect")).toObject();
        auto at = [](const QJsonObject& r, const char* key) { return r.value(QLatin1String(key)).toInt(); };
        window = SwayWindow{floating, QSize(at(rect, "width"), at(rect, "height")),
            QRect(at(rect, "x") + at(inside, "x"), at(rect, "y") + at(inside, "y"), at(inside, "width"),
                at(inside, "height"))};
        return true;
    });
    return window;
}

QString swaymsg(const QStringList& arguments)
{
    QProcess run;
    run.setProcessEnvironment(EndToEnd::swayEnvironment());
    run.start(QStringLiteral("swaymsg"), arguments);
    if (!run.waitForFinished(10000))
        return {};
    return QString::fromUtf8(run.readAllStandardOutput());
}

// The test desktop's one output at another size while it lives, back at its own size after.
class SwayOutputSize {
public:
    explicit SwayOutputSize(QSize size)
    {
        const QJsonArray outputs = QJsonDocument::fromJson(swaymsg({QStringLiteral("-t"), QStringLiteral("get_outputs")}).toUtf8()).array();
        if (outputs.isEmpty())
            return;
        const QJsonObject output = outputs.first().toObject();
        m_name = output.value(QStringLiteral("name")).toString();
        const QJsonObject rect = output.value(QStringLiteral("rect")).toObject();
        m_before = QSize(rect.value(QStringLiteral("width")).toInt(), rect.value(QStringLiteral("height")).toInt());
        resize(size);
    }
    ~SwayOutputSize()
    {
        if (!m_name.isEmpty())
            resize(m_before);
    }
    // The output's size as sway reports it now.
    static QSize current()
    {
        const QJsonArray outputs = QJsonDocument::fromJson(swaymsg({QStringLiteral("-t"), QStringLiteral("get_outputs")}).toUtf8()).array();
        const QJsonObject rect = outputs.isEmpty() ? QJsonObject() : outputs.first().toObject().value(QStringLiteral("rect")).toObject();
        return QSize(rect.value(QStringLiteral("width")).toInt(), rect.value(QStringLiteral("height")).toInt());
    }

private:
    void resize(QSize size)
    {
        swaymsg({QStringLiteral("output"), m_name, QStringLiteral("resolution"),
            QStringLiteral("%1x%2").arg(size.width()).arg(size.height())});
    }
    QString m_name;
    QSize m_before;
};

class GuideOnSway : public EndToEnd::KivSessionTest {
protected:
    GuideOnSway()
        : KivSessionTest("KIV_TEST_SWAY_SOCKET")
    {
    }
    void prepareSession() override
    {
        // The speech model is in place; the guide has not been walked yet.
        ASSERT_TRUE(EndToEnd::writeSettings(home.path(),
            QJsonObject{{QStringLiteral("cleanupTranscriptions"), false}, {QStringLiteral("appearance"), QStringLiteral("light")}}));
        QDir().mkpath(QStringLiteral(KIV_TEST_ARTIFACTS));
    }

    // As a user of that sway session starts Kiv: no X server, so Kiv's windows are Wayland windows.
    QProcessEnvironment kivEnvironment() const override
    {
        QProcessEnvironment env = KivSessionTest::kivEnvironment();
        env.insert(QStringLiteral("SWAYSOCK"), qEnvironmentVariable("KIV_TEST_SWAYSOCK"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (!screenReaderFromStart)
            env.remove(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"));
        return env;
    }
    // Kiv started, its guide's welcome page ready to go on.
    void openGuide(AccessibleKiv& ui)
    {
        ASSERT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 60000)) << failure();
    }
    QString artifact(const QString& name) const { return QStringLiteral(KIV_TEST_ARTIFACTS "/") + name; }

    const QString next = QStringLiteral("Continue");
    // Whether a screen reader runs as Kiv starts (Qt's bridge told so), else only what Kiv does.
    bool screenReaderFromStart = true;
};

// Accessibility off as Kiv starts and turned on later (a screen reader started after Kiv): the
// guide's window comes onto the bus without a restart.
TEST_F(GuideOnSway, AScreenReaderStartedAfterKivFindsTheGuide)
{
    screenReaderFromStart = false;
    EndToEnd::AccessibilityOff off;
    ASSERT_TRUE(off.isOff());
    ASSERT_NO_FATAL_FAILURE(startKiv());
    AccessibleKiv ui(kiv.processId());
    // The guide shows before the switch flips: Qt's bridge has started by then.
    ASSERT_TRUE(waitUntil([&] { return swayWindow(kiv.processId()).has_value(); }, 60000)) << failure();
    ASSERT_TRUE(off.turnOn());
    ASSERT_NO_FATAL_FAILURE(openGuide(ui));
}

TEST_F(GuideOnSway, ThePracticeDictationReachesTheGuideWhichFloatsAndCanBeWalkedOn)
{
    ASSERT_NO_FATAL_FAILURE(startKiv());
    AccessibleKiv ui(kiv.processId());
    ASSERT_NO_FATAL_FAILURE(openGuide(ui));
    EXPECT_TRUE(output().contains(QStringLiteral("[KIV] Wayland session without XWayland"))) << output().toStdString();

    // A tiling compositor floats the guide at its own size, as it does the settings window.
    const std::optional<SwayWindow> window = swayWindow(kiv.processId());
    ASSERT_TRUE(window) << "no window of Kiv in sway's tree";
    EXPECT_TRUE(window->floating) << "tiled at " << window->size.width() << "x" << window->size.height();
    EXPECT_LT(window->size.width(), 1000);

    // Welcome, then the permissions (the test desktop's accessibility bus answers).
    ASSERT_TRUE(ui.press(next, ATSPI_ROLE_PUSH_BUTTON));
    ASSERT_TRUE(waitUntil([&] { return ui.has(QStringLiteral("Permissions")); }, 10000))
        << failure();
    // sway's own way to hold the key, and accessibility as what it is here: not needed to paste.
    EXPECT_TRUE(ui.has(QStringLiteral("Bind Right Ctrl in sway's config"))) << failure();
    EXPECT_TRUE(ui.has(QStringLiteral("Accessibility (optional)"))) << failure();
    ASSERT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 15000)) << failure();
    ASSERT_TRUE(ui.press(next, ATSPI_ROLE_PUSH_BUTTON));

    // The speech model loads; once ready, Continue shows the practice field, which waits.
    const QString field = QStringLiteral("Plain");
    ASSERT_TRUE(reachPractice(ui, field, next)) << failure();
    ASSERT_TRUE(waitUntil([&] { return !ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return ui.focused(field); }, 15000)) << "the field did not take the caret\n" << failure();

    ASSERT_NO_FATAL_FAILURE(dictateIntoField(ui, field));
    EXPECT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 20000)) << failure();
    EndToEnd::settledPicture([&] { return EndToEnd::swayScreenshot(artifact(QStringLiteral("kiv-sway-guide-practice.png"))); });
    const QString log = output();
    EXPECT_FALSE(log.contains(QStringLiteral("timeout reading from pipe"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("the paste did not arrive"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("does not support setting window opacity"))) << log.toStdString();

    // The guide goes on to its next page.
    ASSERT_TRUE(ui.press(next, ATSPI_ROLE_PUSH_BUTTON));
    EXPECT_TRUE(waitUntil([&] { return ui.has(QStringLiteral("Four modes")); }, 10000)) << failure();
}

// A laptop's 1366x768 screen: sway places the guide once and Kiv cannot move it, so no page may
// push the footer below the screen. The guide is walked to its end by clicking Continue where the
// output shows it, as a user with a mouse does.
TEST_F(GuideOnSway, OnASmallScreenEveryPageShowsContinueAndTheGuideIsWalkedByClicks)
{
    const QSize screen(1366, 768);
    SwayOutputSize small(screen);
    ASSERT_TRUE(waitUntil([&] { return SwayOutputSize::current() == screen; }, 10000))
        << "the output stayed at " << SwayOutputSize::current().width() << "x" << SwayOutputSize::current().height();
    VirtualPointer mouse(QRect(QPoint(), screen));
    ASSERT_TRUE(mouse.isReady());
    mouse.moveTo(QPoint(5, 5));
    ASSERT_NO_FATAL_FAILURE(startKiv());
    AccessibleKiv ui(kiv.processId());
    ASSERT_NO_FATAL_FAILURE(openGuide(ui));

    // Where the output shows the primary button (Continue, or Done on the last page), once it can
    // be pressed; the test fails when any of it lies off the output.
    auto buttonOnScreen = [&](const QString& title) -> std::optional<QRect> {
        std::optional<QRect> inWindow;
        std::optional<SwayWindow> window;
        // Read until it holds still: a page coming in, or the window fitting it, moves the button.
        std::optional<QRect> before;
        if (!waitUntil([&] {
                window = swayWindow(kiv.processId());
                inWindow = ui.windowExtents(title, ATSPI_ROLE_PUSH_BUTTON);
                const bool ready = window && inWindow && inWindow->isValid() && ui.enabled(title, ATSPI_ROLE_PUSH_BUTTON);
                const std::optional<QRect> at = ready ? std::optional<QRect>(inWindow->translated(window->inside.topLeft())) : std::nullopt;
                const bool still = ready && before == at;
                before = at;
                return still;
            }, 30000)) {
            ADD_FAILURE() << title.toStdString() << " never showed enabled\n" << failure();
            return std::nullopt;
        }
        const QRect onScreen = inWindow->translated(window->inside.topLeft());
        EXPECT_TRUE(QRect(QPoint(), screen).contains(onScreen))
            << title.toStdString() << " at " << onScreen.x() << "," << onScreen.y() << " " << onScreen.width() << "x"
            << onScreen.height() << " in a window at " << window->inside.x() << "," << window->inside.y() << " "
            << window->inside.width() << "x" << window->inside.height();
        EXPECT_LE(window->inside.bottom(), screen.height() - 1) << "the window runs off the screen";
        return onScreen;
    };
    auto click = [&](const QRect& button) {
        mouse.moveTo(button.center());
        mouse.button(true);
        mouse.button(false);
        mouse.moveTo(QPoint(5, 5));
    };
    // Clicks Continue and waits for what the next page shows.
    auto next = [&](const QString& shows) {
        const std::optional<QRect> button = buttonOnScreen(QStringLiteral("Continue"));
        if (!button || HasFailure())
            return false;
        click(*button);
        const bool reached = waitUntil([&] { return ui.has(shows); }, 30000);
        EXPECT_TRUE(reached) << "no " << shows.toStdString() << " after Continue\n" << failure();
        return reached;
    };

    ASSERT_TRUE(next(QStringLiteral("Permissions")));
    // The speech model loads; Continue then shows the practice field, which waits for a dictation.
    ASSERT_TRUE(next(QStringLiteral("Kiv is ready")));
    const QString field = QStringLiteral("Plain");
    ASSERT_TRUE(next(field));
    ASSERT_TRUE(waitUntil([&] { return !ui.enabled(QStringLiteral("Continue"), ATSPI_ROLE_PUSH_BUTTON); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return ui.focused(field); }, 15000)) << "the field never took the caret\n" << failure();
    ASSERT_NO_FATAL_FAILURE(dictateIntoField(ui, field));
    ASSERT_TRUE(next(QStringLiteral("Four modes")));
    ASSERT_TRUE(next(QStringLiteral("Pick your sound")));
    ASSERT_TRUE(next(QStringLiteral("Kiv reads the room")));
    ASSERT_TRUE(next(QStringLiteral("Make it yours")));
    ASSERT_TRUE(next(QStringLiteral("Ready when you are")));
    EndToEnd::swayScreenshot(artifact(QStringLiteral("kiv-sway-guide-small-screen-last.png")));

    // Done finishes the guide and closes its window. With no tray here Kiv's status window comes up
    // in its place, so the guide is told by its title.
    const std::optional<QRect> done = buttonOnScreen(QStringLiteral("Done"));
    ASSERT_TRUE(done);
    click(*done);
    EXPECT_TRUE(waitUntil([&] { return !swayWindow(kiv.processId(), QStringLiteral("Welcome to Kiv")); }, 15000))
        << "the guide stayed\n" << failure();
}

// Escape in the guide while the card offers the text to copy: it dismisses the card, and the guide
// stays. No key reaches Kiv here but through its focused window, where a virtual keyboard (wtype)
// types the Escape; the card, which cannot count on that, asks for no Escape.
TEST_F(GuideOnSway, EscapeDismissesTheCopyCardAndKeepsTheGuide)
{
    ASSERT_NO_FATAL_FAILURE(startKiv());
    AccessibleKiv ui(kiv.processId());
    ASSERT_NO_FATAL_FAILURE(openGuide(ui));
    ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("[KIV] ready to dictate")); }, 60000))
        << output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return EndToEnd::swayFocusedPid() == kiv.processId(); }, 15000))
        << "the guide did not take the keyboard focus\n" << failure();
    // Below the guide, where the card shows.
    const QRect cardArea(0, 660, 1280, 140);
    const QImage without = EndToEnd::settledPicture(
        [&] { return EndToEnd::swayScreenshot(artifact(QStringLiteral("kiv-sway-guide-welcome.png"))); });
    ASSERT_FALSE(without.isNull()) << "grim could not read a still output";
    auto cardShown = [&] {
        const QImage now = EndToEnd::swayScreenshot(artifact(QStringLiteral("kiv-sway-guide-card.png")));
        return !now.isNull() && now.size() == without.size() && !EndToEnd::changedBox(without, now, cardArea).isEmpty();
    };

    // The welcome page has no text field: the dictation is offered to copy.
    ASSERT_NO_FATAL_FAILURE(dictate());
    ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("[KIV] command --toggle: stopped")); }, 30000))
        << output().toStdString();
    // Nothing is pasted there: the card offers the text.
    ASSERT_TRUE(waitUntil([&] { return ui.has(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); }, 15000))
        << "no copy card\n" << failure();
    ASSERT_TRUE(waitUntil(cardShown, 15000)) << "no card\n" << output().toStdString();

    QProcess wtype;
    wtype.setProcessEnvironment(EndToEnd::swayEnvironment());
    wtype.start(QStringLiteral("wtype"), {QStringLiteral("-k"), QStringLiteral("Escape")});
    ASSERT_TRUE(wtype.waitForFinished(10000));
    EXPECT_TRUE(waitUntil([&] { return !cardShown() && !ui.has(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); }, 10000))
        << "the card stayed\n" << failure();
    // The guide outlived the Escape: it still goes on to its next page.
    ASSERT_TRUE(ui.press(next, ATSPI_ROLE_PUSH_BUTTON)) << "the guide went with the card\n" << failure();
    EXPECT_TRUE(waitUntil([&] { return ui.has(QStringLiteral("Permissions")); }, 10000)) << failure();
    EXPECT_TRUE(swayWindow(kiv.processId(), QStringLiteral("Welcome to Kiv")).has_value()) << "the guide's window is gone";
}

// The welcome page holds the keyboard focus but takes no text: a dictation there is not pasted
// (a paste into Kiv's own window would wait on the clipboard Kiv itself serves) and the card
// offers it to copy, as it does wherever no text field has the focus.
TEST_F(GuideOnSway, ADictationOnTheWelcomePageIsOfferedToCopyWithoutAPaste)
{
    ASSERT_NO_FATAL_FAILURE(startKiv());
    AccessibleKiv ui(kiv.processId());
    const QString next = QStringLiteral("Continue");
    ASSERT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 60000)) << failure();
    ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("[KIV] ready to dictate")); }, 60000))
        << output().toStdString();
    // The welcome page holds the keyboard when the dictation starts.
    ASSERT_TRUE(waitUntil([&] { return EndToEnd::swayFocusedPid() == kiv.processId(); }, 15000))
        << "the guide did not take the keyboard focus\n" << failure();

    ASSERT_NO_FATAL_FAILURE(dictate());
    ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("[KIV] command --toggle: stopped")); }, 30000))
        << output().toStdString();
    // The stop answered with where the text went: the welcome page has no field.
    EXPECT_EQ(stopped.said, QStringLiteral("Kiv stopped listening; its card offers the text to copy.")) << failure();
    EXPECT_TRUE(waitUntil([&] { return ui.has(QStringLiteral("No text field focused")); }, 15000))
        << failure();
    EXPECT_FALSE(ui.has(QStringLiteral("Couldn't paste here"))) << failure();
    const QString log = output();
    EXPECT_FALSE(log.contains(QStringLiteral("[KIV-PERF] release to paste"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("QWaylandDataOffer: timeout"))) << log.toStdString();
    EXPECT_TRUE(ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON)) << failure();
}

}  // namespace
