// A dictation of the real kiv on the headless mutter (GNOME's compositor): `kiv --toggle` starts and
// ends it, the text goes through the portal clipboard and the remote-desktop keyboard into a
// native Wayland Qt field. The portal is the stand-in for a newer front end, on mutter's own
// remote-desktop sessions (tests/helpers/PortalFrontEndDouble.cpp --mutter).
#include "AccessibleKiv.h"
#include "EndToEndSupport.h"
#include "platform/linux/X11SelectionReader.h"
#include "SpeakingCheckpoint.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace {
using EndToEnd::Microphone;
using EndToEnd::waitUntil;

const QString spoken = QStringLiteral("Kiv works.");
const QString portalName = QStringLiteral("org.freedesktop.portal.Desktop");

class GnomeDictation : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KIV_TEST_MUTTER_SOCKET") || qEnvironmentVariableIsEmpty("KIV_TEST_MIC_FIFO"))
            GTEST_SKIP() << "needs the private test desktop";
        ASSERT_TRUE(waitUntil([] { return !QDBusConnection::sessionBus().interface()->isServiceRegistered(portalName); },
            20000)) << "a portal front end is still running";
        portal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        portal.start(QStringLiteral(KIV_PORTAL_DOUBLE), QStringList{QStringLiteral("--mutter")} + portalOptions());
        ASSERT_TRUE(portal.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] { return portal.canReadLine(); }, 20000));
        ASSERT_EQ(portal.readLine().trimmed(), "READY");

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("KIV_TEST_MUTTER_SOCKET"));
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("KIV_TEST_KEEP_DISPLAY"));
        target.setProcessEnvironment(env);
        target.start(QStringLiteral(KIV_KEY_TARGET), {});
        ASSERT_TRUE(target.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] { return targetLines().contains(QStringLiteral("READY")); }, 20000));

        ASSERT_TRUE(EndToEnd::prepareReadyProfile(home.path(), spoken.toLatin1()));
    }

    void TearDown() override
    {
        for (QProcess* process : {&kiv, &target, &portal}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000))
                    process->kill();
                process->waitForFinished();
            }
        }
    }

    virtual QStringList portalOptions() const { return {}; }

    QString folder(const char* name) const { return home.path() + QLatin1Char('/') + QLatin1String(name); }

    // A Wayland session on mutter; Kiv's own windows stay on the test X server.
    QProcessEnvironment kivEnvironment() const
    {
        QProcessEnvironment env = EndToEnd::kivProfileEnvironment(home.path());
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("KIV_TEST_MUTTER_SOCKET"));
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
        return env;
    }

    QStringList targetLines()
    {
        targetOutput += QString::fromUtf8(target.readAllStandardOutput());
        return targetOutput.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QString kivOutput()
    {
        kivLog += kiv.readAll();
        return QString::fromUtf8(kivLog);
    }
    int command(const QString& option)
    {
        QProcess run;
        run.setProcessEnvironment(kivEnvironment());
        run.start(QStringLiteral(KIV_EXECUTABLE), {option});
        if (!run.waitForFinished(20000)) {
            run.kill();
            run.waitForFinished();
            return -1;
        }
        return run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1;
    }

    QTemporaryDir home;
    QProcess portal;
    QProcess target;
    QProcess kiv;
    QString targetOutput;
    QByteArray kivLog;
    Microphone microphone;
};

// Debian 12's front end: no clipboard portal, so no clipboard route on GNOME.
class GnomeWithoutClipboard : public GnomeDictation {
protected:
    QStringList portalOptions() const override { return {QStringLiteral("--no-clipboard")}; }
};
}  // namespace

TEST_F(GnomeDictation, ToggledDictationLandsInANativeWaylandFieldOnMutter)
{
    kiv.setProcessEnvironment(kivEnvironment());
    kiv.setProcessChannelMode(QProcess::MergedChannels);
    kiv.start(QStringLiteral(KIV_EXECUTABLE), {});
    ASSERT_TRUE(kiv.waitForStarted(10000));
    ASSERT_TRUE(waitUntil([&] { return kivOutput().contains(QStringLiteral("[KIV] ready to dictate")); }, 60000))
        << kivOutput().toStdString();
    ASSERT_TRUE(waitUntil([&] { return kivOutput().contains(QStringLiteral("typing through session")); }, 20000))
        << kivOutput().toStdString();

    ASSERT_EQ(command(QStringLiteral("--toggle")), 0) << kivOutput().toStdString();
    microphone.play(1.5);
    ASSERT_TRUE(waitUntil([&] { return microphone.done(); }));
    waitUntil([] { return false; }, 300);  // the last buffers reach the capture
    ASSERT_EQ(command(QStringLiteral("--toggle")), 0) << kivOutput().toStdString();
    EXPECT_TRUE(waitUntil([&] { return targetLines().contains(QStringLiteral("TEXT ") + spoken); }, 30000))
        << targetOutput.toStdString() << "\n" << kivOutput().toStdString();
}

// Nothing can be pasted without a clipboard route: the dictation waits on the card, and its Copy
// puts the text on the clipboard of Kiv's own windows (here the test X server's, on a real GNOME
// XWayland's, which the compositor shares with Wayland clients).
TEST_F(GnomeWithoutClipboard, CopyOnTheCardPutsTheDictationOnTheClipboard)
{
    kiv.setProcessEnvironment(kivEnvironment());
    kiv.setProcessChannelMode(QProcess::MergedChannels);
    kiv.start(QStringLiteral(KIV_EXECUTABLE), {});
    ASSERT_TRUE(kiv.waitForStarted(10000));
    ASSERT_TRUE(waitUntil([&] { return kivOutput().contains(QStringLiteral("[KIV] ready to dictate")); }, 60000))
        << kivOutput().toStdString();

    ASSERT_EQ(command(QStringLiteral("--toggle")), 0) << kivOutput().toStdString();
    microphone.play(1.5);
    ASSERT_TRUE(waitUntil([&] { return microphone.done(); }));
    waitUntil([] { return false; }, 300);  // the last buffers reach the capture
    command(QStringLiteral("--toggle"));
    EndToEnd::AccessibleKiv ui(kiv.processId());
    ASSERT_TRUE(waitUntil([&] { return ui.press(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); }, 30000))
        << kivOutput().toStdString();
    X11SelectionReader clipboard({});
    ASSERT_TRUE(clipboard.isAvailable());
    QByteArray text;
    EXPECT_TRUE(waitUntil([&] {
        text = clipboard.read().item.data(QStringLiteral("text/plain"));
        return text == spoken.toUtf8();
    }, 10000)) << text.constData() << "\n" << kivOutput().toStdString();
    EXPECT_TRUE(targetLines().filter(QStringLiteral("TEXT ") + spoken).isEmpty()) << "nothing could paste it";
}

namespace {
// GNOME as Debian 12 ships it: the real 1.16 portal front end, whose remote-desktop back end (ours,
// on mutter's own sessions) types but which has no clipboard interface. Kiv cannot paste there.
class GnomeDebianFrontEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KIV_TEST_MUTTER_SOCKET") || qEnvironmentVariableIsEmpty("KIV_TEST_MIC_FIFO"))
            GTEST_SKIP() << "needs the private test desktop";
        ASSERT_TRUE(waitUntil([] { return !QDBusConnection::sessionBus().interface()->isServiceRegistered(portalName); },
            20000)) << "a portal front end is still running";
        QFile portalFile(portals.filePath(QStringLiteral("kivremote.portal")));
        ASSERT_TRUE(portalFile.open(QIODevice::WriteOnly));
        portalFile.write("[portal]\nDBusName=org.freedesktop.impl.portal.desktop.kivremote\n"
                         "Interfaces=org.freedesktop.impl.portal.RemoteDesktop;\nUseIn=kivtest\n");
        portalFile.close();
        backend.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        backend.start(QStringLiteral(KIV_REMOTE_DESKTOP_BACKEND), {});
        ASSERT_TRUE(backend.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] { return backend.canReadLine(); }, 20000));
        ASSERT_EQ(backend.readLine().trimmed(), "READY");
        QProcessEnvironment frontEnv = QProcessEnvironment::systemEnvironment();
        frontEnv.insert(QStringLiteral("XDG_DESKTOP_PORTAL_DIR"), portals.path());
        frontEnv.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("kivtest"));
        frontEnd.setProcessEnvironment(frontEnv);
        frontEnd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        frontEnd.start(QStringLiteral("/usr/libexec/xdg-desktop-portal"), {QStringLiteral("--replace")});
        ASSERT_TRUE(frontEnd.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(portalName); },
            20000));
        ASSERT_TRUE(EndToEnd::prepareReadyProfile(home.path(), spoken.toLatin1()));
    }
    void TearDown() override
    {
        for (QProcess* process : {&kiv, &frontEnd, &backend}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000))
                    process->kill();
                process->waitForFinished();
            }
        }
    }
    QProcessEnvironment kivEnvironment() const
    {
        QProcessEnvironment env = EndToEnd::kivProfileEnvironment(home.path());
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("KIV_TEST_MUTTER_SOCKET"));
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        return env;
    }
    QString kivOutput()
    {
        kivLog += kiv.readAll();
        return QString::fromUtf8(kivLog);
    }
    QString toggle()
    {
        QProcess run;
        run.setProcessEnvironment(kivEnvironment());
        run.start(QStringLiteral(KIV_EXECUTABLE), {QStringLiteral("--toggle")});
        if (!run.waitForFinished(20000)) {
            run.kill();
            run.waitForFinished();
            return QStringLiteral("(no answer)");
        }
        return QString::fromUtf8(run.readAllStandardOutput() + run.readAllStandardError()).trimmed();
    }

    QTemporaryDir home;
    QTemporaryDir portals;
    QProcess backend;
    QProcess frontEnd;
    QProcess kiv;
    QByteArray kivLog;
    Microphone microphone;
};
}  // namespace

// `kiv --toggle` says the text goes to the card, and it does: the copy prompt shows with the
// dictation, whether the welcome guide is open or finished. Nothing claims a paste.
TEST_F(GnomeDebianFrontEnd, TheToggledTextGoesToTheCopyCardWithTheGuideOpenOrFinished)
{
    for (const bool guideOpen : {true, false}) {
        SCOPED_TRACE(guideOpen ? "guide open" : "guide finished");
        QFile settings(home.path() + QStringLiteral("/config/Kiv/defaults.json"));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(QJsonDocument(QJsonObject{{QStringLiteral("onboardingCompleted"), !guideOpen},
                                         {QStringLiteral("cleanupTranscriptions"), false}})
                           .toJson());
        settings.close();
        kivLog.clear();
        kiv.setProcessEnvironment(kivEnvironment());
        kiv.setProcessChannelMode(QProcess::MergedChannels);
        kiv.start(QStringLiteral(KIV_EXECUTABLE), {});
        ASSERT_TRUE(kiv.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] { return kivOutput().contains(QStringLiteral("[KIV] ready to dictate")); }, 60000))
            << kivOutput().toStdString();
        EndToEnd::AccessibleKiv ui(kiv.processId());

        EXPECT_EQ(toggle(), QStringLiteral("Kiv is listening.")) << kivOutput().toStdString();
        microphone.play(1.5);
        ASSERT_TRUE(waitUntil([&] { return microphone.done(); }));
        waitUntil([] { return false; }, 300);  // the last buffers reach the capture
        EXPECT_EQ(toggle(),
            QStringLiteral("Kiv stopped listening; it cannot paste on this desktop, so its card offers the text to copy."))
            << kivOutput().toStdString();
        EXPECT_TRUE(waitUntil([&] { return ui.has(spoken) && ui.has(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); },
            20000))
            << ui.names().join(QLatin1Char('|')).toStdString() << "\n" << kivOutput().toStdString();
        EXPECT_FALSE(kivOutput().contains(QStringLiteral("[KIV-PERF] release to paste"))) << kivOutput().toStdString();

        kiv.terminate();
        ASSERT_TRUE(kiv.waitForFinished(10000));
    }
}

namespace {

// GNOME as Debian 12 ships it: its 1.16 portal front end gives no clipboard route, so Kiv cannot
// type into other apps at all (here: no portal on the bus, which leaves Kiv the same routes).
// The guide says so on its permissions page and lets the user on to the end; the practice
// dictation lands in the guide's own field. Kiv's windows are on the test X server, standing in
// for XWayland; the guide is driven through the accessibility bus.
class GuideOnGnome : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KIV_TEST_MUTTER_SOCKET") || qEnvironmentVariableIsEmpty("KIV_TEST_MIC_FIFO"))
            GTEST_SKIP() << "needs the private test desktop";
        ASSERT_TRUE(waitUntil([] { return !QDBusConnection::sessionBus().interface()->isServiceRegistered(portalName); },
            20000)) << "a portal front end is still running";
        ASSERT_TRUE(EndToEnd::prepareReadyProfile(home.path(), spoken.toLatin1()));
        QFile settings(home.path() + QStringLiteral("/config/Kiv/defaults.json"));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(QJsonDocument(QJsonObject{{QStringLiteral("cleanupTranscriptions"), false}}).toJson());
    }
    void TearDown() override
    {
        if (kiv.state() != QProcess::NotRunning) {
            kiv.terminate();
            if (!kiv.waitForFinished(8000))
                kiv.kill();
        }
    }
    QProcessEnvironment kivEnvironment() const
    {
        QProcessEnvironment env = EndToEnd::kivProfileEnvironment(home.path());
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("KIV_TEST_MUTTER_SOCKET"));
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        return env;
    }
    QString output()
    {
        log += kiv.readAll();
        return QString::fromUtf8(log);
    }
    bool toggle()
    {
        QProcess run;
        run.setProcessEnvironment(kivEnvironment());
        run.start(QStringLiteral(KIV_EXECUTABLE), {QStringLiteral("--toggle")});
        return run.waitForFinished(20000) && run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;
    }
    // The guide's window gets the X input focus, as a click on it would (no window manager here).
    static void focusGuide(qint64 pid)
    {
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                   QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--name"),
                                                   QStringLiteral("Welcome to Kiv"), QStringLiteral("windowfocus"),
                                                   QStringLiteral("--sync")});
        xdotool.waitForFinished(10000);
    }
    std::string failure(EndToEnd::AccessibleKiv& ui)
    {
        return (output() + QStringLiteral("\nshowing: ") + ui.names().join(QStringLiteral(" | "))).toStdString();
    }

    QTemporaryDir home;
    QProcess kiv;
    QByteArray log;
    Microphone microphone;
};

TEST_F(GuideOnGnome, WhereNoAppMayTypeTheGuideSaysSoAndCanBeFinished)
{
    kiv.setProcessEnvironment(kivEnvironment());
    kiv.setProcessChannelMode(QProcess::MergedChannels);
    kiv.start(QStringLiteral(KIV_EXECUTABLE), {});
    ASSERT_TRUE(kiv.waitForStarted(10000));
    EndToEnd::AccessibleKiv ui(kiv.processId());
    const QString next = QStringLiteral("Continue");
    ASSERT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 60000)) << failure(ui);
    ASSERT_TRUE(ui.press(next, ATSPI_ROLE_PUSH_BUTTON));

    // Permissions: the Accessibility row says what happens here instead of asking for a grant
    // that changes nothing, and Continue opens.
    const QString typingImpossible = QStringLiteral(
        "This desktop lets no app type into other apps, so Kiv can't paste what you say. Each dictation waits on "
        "Kiv's card instead: press Copy there, then paste it yourself.");
    ASSERT_TRUE(waitUntil([&] { return ui.has(typingImpossible); }, 15000)) << failure(ui);
    EXPECT_FALSE(ui.has(QStringLiteral("Grant Accessibility and Microphone to continue")));
    ASSERT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 15000)) << failure(ui);
    ASSERT_TRUE(ui.press(next, ATSPI_ROLE_PUSH_BUTTON));

    // The practice: the dictation lands in the guide's own field, which needs no typing route.
    const QString field = QStringLiteral("Plain");
    ASSERT_TRUE(waitUntil([&] {
        if (ui.fieldText(field))
            return true;
        if (ui.has(QStringLiteral("Kiv is ready")) && ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON))
            ui.press(next, ATSPI_ROLE_PUSH_BUTTON);
        return false;
    }, 90000)) << failure(ui);
    waitUntil([] { return false; }, 800);
    focusGuide(kiv.processId());
    ASSERT_TRUE(toggle()) << output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("[KIV] command --toggle: started")); }, 10000))
        << output().toStdString();
    microphone.play(1.5);
    ASSERT_TRUE(waitUntil([&] { return microphone.done(); }));
    waitUntil([] { return false; }, 300);
    ASSERT_TRUE(toggle()) << output().toStdString();
    QString text;
    EXPECT_TRUE(waitUntil([&] {
        text = ui.fieldText(field).value_or(QString());
        return text == spoken;
    }, 30000)) << text.toStdString() << "\n" << failure(ui);

    // On through every page to Done, which closes the guide.
    for (int page = 0; page < 5; ++page) {
        ASSERT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 15000))
            << "page " << page << "\n" << failure(ui);
        ASSERT_TRUE(ui.press(next, ATSPI_ROLE_PUSH_BUTTON));
        waitUntil([] { return false; }, 500);
    }
    ASSERT_TRUE(waitUntil([&] { return ui.enabled(QStringLiteral("Done"), ATSPI_ROLE_PUSH_BUTTON); }, 15000)) << failure(ui);
    ASSERT_TRUE(ui.press(QStringLiteral("Done"), ATSPI_ROLE_PUSH_BUTTON));
    EXPECT_TRUE(waitUntil([&] { return !ui.has(QStringLiteral("Done"), ATSPI_ROLE_PUSH_BUTTON); }, 20000)) << failure(ui);
    EXPECT_EQ(kiv.state(), QProcess::Running);
}

}  // namespace
