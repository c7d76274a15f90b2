// The welcome guide of the real kiv program as a new user meets it on the test desktop's sway,
// which runs no XWayland: Kiv's windows are native Wayland windows there, no key reaches Kiv, and
// the practice dictation is started and ended with `kiv --toggle`. Controls are read and pressed
// through the accessibility bus, as a screen reader would.
#include "AccessibleKiv.h"
#include "EndToEndSupport.h"
#include "KivSessionTest.h"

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

// Where sway keeps the window of a process: floating or tiled, and its size; none when it has none.
struct SwayWindow {
    bool floating = false;
    QSize size;
};
std::optional<SwayWindow> swayWindow(qint64 pid)
{
    std::optional<SwayWindow> window;
    EndToEnd::visitSwayTree([&](const QJsonObject& node, bool floating) {
        if (node.value(QStringLiteral("pid")).toInteger() != pid)
            return false;
        const QJsonObject rect = node.value(QStringLiteral("rect")).toObject();
        window = SwayWindow{floating, QSize(rect.value(QStringLiteral("width")).toInt(), rect.value(QStringLiteral("height")).toInt())};
        return true;
    });
    return window;
}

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
        return env;
    }
    // Kiv started, its guide's welcome page ready to go on.
    void openGuide(AccessibleKiv& ui)
    {
        ASSERT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 60000)) << failure();
    }
    QString artifact(const QString& name) const { return QStringLiteral(KIV_TEST_ARTIFACTS "/") + name; }

    const QString next = QStringLiteral("Continue");
};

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
    ASSERT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 15000)) << failure();
    ASSERT_TRUE(ui.press(next, ATSPI_ROLE_PUSH_BUTTON));

    // The speech model loads; once ready, Continue shows the practice field, which waits.
    const QString field = QStringLiteral("Plain");
    ASSERT_TRUE(reachPractice(ui, field, next)) << failure();
    ASSERT_TRUE(waitUntil([&] { return !ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 5000));
    ASSERT_TRUE(waitUntil([&] { return ui.focused(field); }, 15000)) << "the field did not take the caret\n" << failure();

    ASSERT_NO_FATAL_FAILURE(dictateIntoField(ui, field));
    EXPECT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 5000)) << failure();
    EndToEnd::settledPicture([&] { return EndToEnd::swayScreenshot(artifact(QStringLiteral("kiv-sway-guide-practice.png"))); });
    const QString log = output();
    EXPECT_FALSE(log.contains(QStringLiteral("timeout reading from pipe"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("the paste did not arrive"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("does not support setting window opacity"))) << log.toStdString();

    // The guide goes on to its next page.
    ASSERT_TRUE(ui.press(next, ATSPI_ROLE_PUSH_BUTTON));
    EXPECT_TRUE(waitUntil([&] { return ui.has(QStringLiteral("Four modes")); }, 10000)) << failure();
}

// Escape in the guide while the card offers the text to copy: it dismisses the card, which says
// "Press Esc to dismiss", and the guide stays. No key reaches Kiv here but through its focused
// window, where a virtual keyboard (wtype) types the Escape.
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
    EXPECT_TRUE(swayWindow(kiv.processId()).has_value()) << "the guide's window is gone";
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
