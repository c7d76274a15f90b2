// The real kiv program in a Wayland session of the headless sway (tools/with-test-services.sh):
// its card on the compositor's overlay layer, photographed with grim as the output shows it, above
// a native Wayland window that keeps the keyboard focus; the card answers the pointer (a virtual
// pointer stands in for the mouse). Dictations are driven by `kiv --toggle`, as a desktop
// shortcut would.
#include "EndToEndSupport.h"
#include "SpeakingCheckpoint.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <wayland-client.h>

#include "platform/linux/WaylandConnection.h"
#include "SwayVirtualPointer.h"

namespace {

using EndToEnd::changedBox;
using EndToEnd::Microphone;
using EndToEnd::waitUntil;

QImage screenshot(const QString& file) { return EndToEnd::swayScreenshot(file); }

const QString spoken = QStringLiteral("Kiv works.");
const QSize screenSize(1280, 800);

QProcessEnvironment compositorEnvironment()
{
    QProcessEnvironment env = EndToEnd::swayEnvironment();
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    // No XWayland on the test compositor: Kiv's windows and the target are Wayland clients.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("KIV_TEST_KEEP_DISPLAY"));
    return env;
}

using EndToEnd::swayFocusedPid;

// The card's filled (prominent) button: the rows where a run of at least 60 pixels of one strong
// colour crosses it. Invalid when there is none.
QRect filledButton(const QImage& shot, const QRect& card)
{
    QRect box;
    for (int y = card.top(); y <= card.bottom(); ++y) {
        int runStart = card.left();
        for (int x = card.left(); x <= card.right() + 1; ++x) {
            const bool same = x <= card.right() && shot.pixel(x, y) == shot.pixel(runStart, y);
            if (same)
                continue;
            const QColor colour = QColor::fromRgb(shot.pixel(runStart, y));
            if (x - runStart >= 60 && colour.hsvSaturation() > 100 && colour.value() > 120)
                box |= QRect(runStart, y, x - runStart, 1);
            runStart = x;
        }
    }
    return box;
}

class CardOnWayland : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KIV_TEST_SWAY_SOCKET") || qEnvironmentVariableIsEmpty("KIV_TEST_MIC_FIFO"))
            GTEST_SKIP() << "needs the private test desktop";
        ASSERT_TRUE(microphone.readerProblem().isEmpty()) << microphone.readerProblem().toStdString();
        for (const char* name : {"config/Kiv", "data", "cache", "runtime"}) {
            QDir().mkpath(folder(name));
            QFile::setPermissions(folder(name), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        ASSERT_TRUE(SpeakingCheckpoint::write(folder("data") + QStringLiteral("/Kiv/Models/openai_whisper-tiny.en"),
            spoken.toLatin1()));
        QFile settings(folder("config/Kiv") + QStringLiteral("/defaults.json"));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(QJsonDocument(QJsonObject{{QStringLiteral("onboardingCompleted"), true},
                                         {QStringLiteral("cleanupTranscriptions"), false},
                                         {QStringLiteral("appearance"), QStringLiteral("light")}})
                .toJson());
        settings.close();
        QDir().mkpath(QStringLiteral(KIV_TEST_ARTIFACTS));

        // A native Wayland text field of another process holds the focus.
        QProcessEnvironment targetEnv = compositorEnvironment();
        targetEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        targetEnv.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        target.setProcessEnvironment(targetEnv);
        target.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        target.start(QStringLiteral(KIV_DICTATION_TARGET), {});
        ASSERT_TRUE(target.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] { return target.canReadLine(); }, 15000));
        ASSERT_EQ(target.readLine().trimmed(), "ready");
        ASSERT_TRUE(waitUntil([&] { return swayFocusedPid() == target.processId(); }, 15000));
    }
    void TearDown() override
    {
        if (kiv.state() != QProcess::NotRunning) {
            kiv.terminate();
            if (!kiv.waitForFinished(8000))
                kiv.kill();
        }
        if (target.state() != QProcess::NotRunning) {
            target.closeWriteChannel();
            if (!target.waitForFinished(5000))
                target.kill();
        }
    }

    QString folder(const char* name) const { return home.path() + QLatin1Char('/') + QLatin1String(name); }
    QProcessEnvironment kivEnvironment() const
    {
        QProcessEnvironment env = compositorEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), folder("config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), folder("data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), folder("cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder("runtime"));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("KIV_MODEL_HOST"), QStringLiteral("http://127.0.0.1:1/models"));
        env.insert(QStringLiteral("HF_ENDPOINT"), QStringLiteral("http://127.0.0.1:1"));
        for (const char* name : {"KIV_RESOURCES_DIR", "KIV_TEST_HOST"})
            env.remove(QLatin1String(name));
        return env;
    }
    QString output()
    {
        log += kiv.readAll();
        return QString::fromUtf8(log);
    }
    // Kiv started as the session's user starts it, once it says it is ready.
    void startKivUntilReady()
    {
        kiv.setProcessEnvironment(kivEnvironment());
        kiv.setProcessChannelMode(QProcess::MergedChannels);
        kiv.start(QStringLiteral(KIV_EXECUTABLE), {});
        ASSERT_TRUE(kiv.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("[KIV] ready to dictate")); }, 60000))
            << output().toStdString();
    }
    bool command(const QString& option)
    {
        QProcess process;
        process.setProcessEnvironment(kivEnvironment());
        process.start(QStringLiteral(KIV_EXECUTABLE), {option});
        return process.waitForFinished(20000) && process.exitCode() == 0;
    }
    QString artifact(const QString& name) const { return QStringLiteral(KIV_TEST_ARTIFACTS "/") + name; }
    // The card's box on the output: what changed against the picture without it, below the top
    // half (the target's caret blinks up there).
    QRect cardBox(const QImage& without, const QImage& with) const
    {
        return changedBox(without, with, QRect(0, screenSize.height() / 2, screenSize.width(), screenSize.height() / 2));
    }

    // A client that floods the compositor (a clipboard owner naming more formats than a socket holds), while
    // Kiv is held still as a main thread busy for a moment would be: the compositor's events for it
    // pile up past what its socket holds, and it drops the connection that controls the clipboard.
    void floodTheCompositor()
    {
        ::kill(pid_t(kiv.processId()), SIGSTOP);
        QProcess flood;
        flood.setProcessEnvironment(compositorEnvironment());
        flood.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        flood.start(QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER), {QStringLiteral("flood")});
        const bool ready = flood.waitForStarted(10000) && waitUntil([&] { return flood.canReadLine(); }, 30000);
        ::kill(pid_t(kiv.processId()), SIGCONT);
        ASSERT_TRUE(ready) << "the flood never took the clipboard";
        ASSERT_EQ(flood.readLine().trimmed(), "ready");
        ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("[KIV] Wayland connection lost")); }, 10000))
            << "the compositor kept Kiv's connection\n" << output().toStdString();
        EndToEnd::stopProcess(flood);
    }
    // Copy, the card's one filled button, pressed once the card is still (two pictures in a row
    // alike): the text is on the clipboard and the card goes.
    void pressCopy(VirtualPointer& mouse, const QImage& before, const QString& name)
    {
        QImage shot;
        QRect copy;
        ASSERT_TRUE(waitUntil([&] {
            const QImage previous = shot;
            shot = screenshot(artifact(name));
            copy = shot.isNull() ? QRect() : filledButton(shot, cardBox(before, shot));
            return copy.isValid() && shot == previous;
        }, 10000)) << "no Copy button on the card";
        mouse.moveTo(copy.center());
        mouse.button(true);
        mouse.button(false);
        mouse.moveTo(QPoint(5, 5));
        EXPECT_TRUE(waitUntil([&] { return EndToEnd::swayClipboard(QStringLiteral("text/plain")) == spoken.toUtf8(); }, 10000))
            << output().toStdString();
        EXPECT_TRUE(waitUntil([&] {
            const QImage after = screenshot(artifact(QStringLiteral("kiv-sway-copied.png")));
            return !after.isNull() && cardBox(before, after).isEmpty();
        }, 10000)) << "the card stayed after Copy";
    }
    // A dictation of the spoken text, toggled on and off with `kiv --toggle`; the microphone speaks
    // once `listening` says so.
    void dictateByToggle(const std::function<bool()>& listening)
    {
        ASSERT_TRUE(command(QStringLiteral("--toggle"))) << output().toStdString();
        ASSERT_TRUE(waitUntil(listening, 15000)) << "not listening\n" << output().toStdString();
        ASSERT_TRUE(microphone.say()) << microphone.problem().toStdString() << "\n" << output().toStdString();
        ASSERT_TRUE(command(QStringLiteral("--toggle"))) << output().toStdString();
        ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("[KIV] command --toggle: stopped")); }, 30000))
            << output().toStdString();
    }
    // Nothing that takes text has the focus: a dictation waits on the copy card.
    void leaveNoFieldFocused()
    {
        target.write("quit\n");
        ASSERT_TRUE(waitUntil([&] { return target.state() == QProcess::NotRunning; }, 10000));
        ASSERT_TRUE(waitUntil([&] { return EndToEnd::swayFocusedPid() == 0; }, 10000));
    }

    QTemporaryDir home;
    QProcess target;
    QProcess kiv;
    QByteArray log;
    Microphone microphone;
};

TEST_F(CardOnWayland, TheCardStaysAboveTheFocusedWindowAtItsPlaceAndTakesThePointer)
{
    const QImage bare = screenshot(artifact(QStringLiteral("kiv-sway-before.png")));
    ASSERT_FALSE(bare.isNull()) << "grim could not read the output";

    // The mouse is there before Kiv starts, as on a desktop.
    VirtualPointer mouse(QRect(QPoint(), screenSize));
    ASSERT_TRUE(mouse.isReady());
    mouse.moveTo(QPoint(5, 5));
    ASSERT_NO_FATAL_FAILURE(startKivUntilReady());
    EXPECT_TRUE(output().contains(QStringLiteral("[KIV] Wayland session without XWayland: Kiv's windows are Wayland windows")));
    EXPECT_TRUE(output().contains(QStringLiteral("[KIV] the card is shown on the compositor's overlay layer")));
    // Starting put nothing of Kiv's over the field.
    ASSERT_EQ(swayFocusedPid(), target.processId());
    const QImage before = screenshot(artifact(QStringLiteral("kiv-sway-started.png")));

    // Listening: the card at the bottom centre, the field keeps the keyboard.
    ASSERT_TRUE(command(QStringLiteral("--toggle"))) << output().toStdString();
    // Once the fade-in is over: the card's box is the same in two pictures in a row (what it
    // shows inside may move while it listens).
    QRect card;
    ASSERT_TRUE(waitUntil([&] {
        const QImage listening = screenshot(artifact(QStringLiteral("kiv-sway-card-listening.png")));
        const QRect box = listening.isNull() ? QRect() : cardBox(before, listening);
        const bool settled = box.width() > 20 && box == card;
        card = box;
        return settled;
    }, 15000)) << "no card appeared\n" << output().toStdString();
    EXPECT_NEAR(card.center().x(), screenSize.width() / 2, 3) << "centred";
    EXPECT_GT(card.bottom(), screenSize.height() - 140) << "near the bottom edge";
    EXPECT_LT(card.bottom(), screenSize.height() - 60);
    EXPECT_EQ(swayFocusedPid(), target.processId()) << "the card took the keyboard focus";

    // The pointer: a press on the card and a move drag it away from its place, and the field
    // still has the keyboard.
    // Left of the card's middle, on its surface: the shadow around it lets clicks through, and the
    // chips in its middle are buttons of their own.
    const QPoint grab(card.left() + card.width() / 10, card.center().y());
    mouse.moveTo(grab);
    mouse.button(true);
    for (int step = 1; step <= 10; ++step) {
        mouse.moveTo(grab - QPoint(30 * step, 10 * step));
        waitUntil([] { return false; }, 30);
    }
    mouse.button(false);
    mouse.moveTo(QPoint(5, 5));
    QRect moved;
    EXPECT_TRUE(waitUntil([&] {
        const QImage dragged = screenshot(artifact(QStringLiteral("kiv-sway-card-dragged.png")));
        // Below the target's fields, whose caret blinks.
        moved = changedBox(before, dragged, QRect(0, 300, screenSize.width(), screenSize.height() - 300));
        return !dragged.isNull() && qAbs(moved.left() - (card.left() - 300)) <= 4
            && qAbs(moved.top() - (card.top() - 100)) <= 4;
    }, 10000)) << "card at " << moved.x() << "," << moved.y() << " from " << card.x() << "," << card.y() << "\n"
               << output().toStdString();
    EXPECT_EQ(moved.size(), card.size());
    EXPECT_EQ(swayFocusedPid(), target.processId()) << "a click on the card took the keyboard focus";

    // The dictation ends; what the card shows then is the outcome's.
    ASSERT_TRUE(microphone.say()) << microphone.problem().toStdString() << "\n" << output().toStdString();
    ASSERT_TRUE(command(QStringLiteral("--toggle"))) << output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("[KIV] command --toggle: stopped")); }, 30000))
        << output().toStdString();
    EndToEnd::settledPicture([&] { return screenshot(artifact(QStringLiteral("kiv-sway-card-after.png"))); }, 10000);
    EXPECT_EQ(swayFocusedPid(), target.processId());
    EXPECT_FALSE(output().contains(QStringLiteral("does not support setting window opacity")))
        << "the fade went to a window that is never shown";
}

// A client that floods the compositor makes it drop Kiv's connection, which carries the clipboard
// control. A dictation with no text field focused afterwards still shows its text to copy on the
// overlay layer, and its Copy puts the text on the clipboard.
TEST_F(CardOnWayland, AfterTheCompositorDropsKivsConnectionTheCopyCardStillShows)
{
    ASSERT_NO_FATAL_FAILURE(leaveNoFieldFocused());
    VirtualPointer mouse(QRect(QPoint(), screenSize));
    ASSERT_TRUE(mouse.isReady());
    mouse.moveTo(QPoint(5, 5));

    ASSERT_NO_FATAL_FAILURE(startKivUntilReady());
    ASSERT_TRUE(output().contains(QStringLiteral("[KIV] the card is shown on the compositor's overlay layer")));
    const QImage before = screenshot(artifact(QStringLiteral("kiv-sway-reconnect-before.png")));
    ASSERT_FALSE(before.isNull()) << "grim could not read the output";
    ASSERT_NO_FATAL_FAILURE(floodTheCompositor());

    // The card shows while listening.
    ASSERT_NO_FATAL_FAILURE(dictateByToggle([&] {
        const QImage listening = screenshot(artifact(QStringLiteral("kiv-sway-reconnect-listening.png")));
        return !listening.isNull() && cardBox(before, listening).width() > 20;
    }));

    // The copy card is far taller than the listening pill: its text, the question and two buttons.
    QRect card;
    ASSERT_TRUE(waitUntil([&] {
        const QImage shot = screenshot(artifact(QStringLiteral("kiv-sway-reconnect-copy-card.png")));
        card = shot.isNull() ? QRect() : cardBox(before, shot);
        return card.height() > 150;
    }, 20000)) << "no copy card; the card's box is " << card.width() << "x" << card.height() << "\n"
               << output().toStdString();
    // Through a clipboard control made again.
    ASSERT_NO_FATAL_FAILURE(pressCopy(mouse, before, QStringLiteral("kiv-sway-reconnect-copy-card.png")));
}

// The copy card already waits for the user (drawn only when it changes, so it asks for no new
// image) when a clipboard flood makes the compositor drop Kiv's connection: the card stays on the
// output, with the user's text, and its Copy still works.
TEST_F(CardOnWayland, AWaitingCopyCardOutlivesAClipboardFloodAndStaysClickable)
{
    ASSERT_NO_FATAL_FAILURE(leaveNoFieldFocused());
    VirtualPointer mouse(QRect(QPoint(), screenSize));
    ASSERT_TRUE(mouse.isReady());
    mouse.moveTo(QPoint(5, 5));
    ASSERT_NO_FATAL_FAILURE(startKivUntilReady());
    const QImage before = screenshot(artifact(QStringLiteral("kiv-sway-flood-before.png")));
    ASSERT_FALSE(before.isNull()) << "grim could not read the output";
    ASSERT_NO_FATAL_FAILURE(dictateByToggle(
        [&] { return output().contains(QStringLiteral("[KIV] command --toggle: started")); }));
    QImage waiting;
    QRect card;
    ASSERT_TRUE(waitUntil([&] {
        const QImage previous = waiting;
        waiting = screenshot(artifact(QStringLiteral("kiv-sway-flood-waiting.png")));
        card = waiting.isNull() ? QRect() : cardBox(before, waiting);
        return card.height() > 150 && waiting == previous;
    }, 20000)) << "no copy card\n" << output().toStdString();

    ASSERT_NO_FATAL_FAILURE(floodTheCompositor());
    QRect after;
    EXPECT_TRUE(waitUntil([&] {
        const QImage shot = screenshot(artifact(QStringLiteral("kiv-sway-flood-after.png")));
        after = shot.isNull() ? QRect() : cardBox(before, shot);
        return after == card;
    }, 20000)) << "the waiting card is gone: its box is " << after.width() << "x" << after.height() << "\n"
              << output().toStdString();
    ASSERT_NO_FATAL_FAILURE(pressCopy(mouse, before, QStringLiteral("kiv-sway-flood-after.png")));
}

}  // namespace
