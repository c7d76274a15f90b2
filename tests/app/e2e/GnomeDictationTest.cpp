// A dictation of the real kiv on the headless mutter (GNOME's compositor): `kiv --toggle` starts and
// ends it, the text goes through the portal clipboard and the remote-desktop keyboard into a
// native Wayland Qt field. The portal is the stand-in for a newer front end, on mutter's own
// remote-desktop sessions (tests/helpers/PortalFrontEndDouble.cpp --mutter).
#include "AccessibleKiv.h"
#include "EndToEndSupport.h"
#include "KivSessionTest.h"
#include "platform/linux/X11SelectionReader.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
using EndToEnd::waitUntil;

const QString portalName = QStringLiteral("org.freedesktop.portal.Desktop");

// Kiv in a GNOME Wayland session on the headless mutter, once no portal front end of an earlier
// test is left on the bus; Kiv's own windows stay on the test X server.
class OnMutter : public EndToEnd::KivSessionTest {
protected:
    OnMutter()
        : KivSessionTest("KIV_TEST_MUTTER_SOCKET")
    {
    }
    void prepareSession() override
    {
        ASSERT_TRUE(waitUntil([] { return !QDBusConnection::sessionBus().interface()->isServiceRegistered(portalName); },
            20000)) << "a portal front end is still running";
    }
    QProcessEnvironment kivEnvironment() const override
    {
        QProcessEnvironment env = KivSessionTest::kivEnvironment();
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
        return env;
    }
};

class GnomeDictation : public OnMutter {
protected:
    void prepareSession() override
    {
        ASSERT_NO_FATAL_FAILURE(OnMutter::prepareSession());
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
    }

    void TearDown() override
    {
        OnMutter::TearDown();
        EndToEnd::stopProcess(target);
        EndToEnd::stopProcess(portal);
    }

    virtual QStringList portalOptions() const { return {}; }

    QStringList targetLines()
    {
        targetOutput += QString::fromUtf8(target.readAllStandardOutput());
        return targetOutput.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QProcess portal;
    QProcess target;
    QString targetOutput;
};

// Debian 12's front end: no clipboard portal, so no clipboard route on GNOME.
class GnomeWithoutClipboard : public GnomeDictation {
protected:
    QStringList portalOptions() const override { return {QStringLiteral("--no-clipboard")}; }
};
}  // namespace

TEST_F(GnomeDictation, ToggledDictationLandsInANativeWaylandFieldOnMutter)
{
    ASSERT_NO_FATAL_FAILURE(startKivUntilReady());
    ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("typing through session")); }, 20000))
        << output().toStdString();

    ASSERT_NO_FATAL_FAILURE(dictate());
    EXPECT_TRUE(waitUntil([&] { return targetLines().contains(QStringLiteral("TEXT ") + spoken); }, 30000))
        << targetOutput.toStdString() << "\n" << output().toStdString();
}

// Nothing can be pasted without a clipboard route: the dictation waits on the card, and its Copy
// puts the text on the clipboard of Kiv's own windows (here the test X server's, on a real GNOME
// XWayland's, which the compositor shares with Wayland clients).
TEST_F(GnomeWithoutClipboard, CopyOnTheCardPutsTheDictationOnTheClipboard)
{
    ASSERT_NO_FATAL_FAILURE(startKivUntilReady());

    ASSERT_EQ(toggle().exitCode, 0) << output().toStdString();
    ASSERT_NO_FATAL_FAILURE(speak());
    toggle();
    EndToEnd::AccessibleKiv ui(kiv.processId());
    ASSERT_TRUE(waitUntil([&] { return ui.press(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); }, 30000))
        << output().toStdString();
    X11SelectionReader clipboard({});
    ASSERT_TRUE(clipboard.isAvailable());
    QByteArray text;
    EXPECT_TRUE(waitUntil([&] {
        text = clipboard.read().item.data(QStringLiteral("text/plain"));
        return text == spoken.toUtf8();
    }, 10000)) << text.constData() << "\n" << output().toStdString();
    EXPECT_TRUE(targetLines().filter(QStringLiteral("TEXT ") + spoken).isEmpty()) << "nothing could paste it";
}

namespace {
// GNOME as Debian 12 ships it: the real 1.16 portal front end, whose remote-desktop back end (ours,
// on mutter's own sessions) types but which has no clipboard interface. Kiv cannot paste there.
class GnomeDebianFrontEnd : public OnMutter {
protected:
    void prepareSession() override
    {
        ASSERT_NO_FATAL_FAILURE(OnMutter::prepareSession());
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
    }
    void TearDown() override
    {
        OnMutter::TearDown();
        EndToEnd::stopProcess(frontEnd);
        EndToEnd::stopProcess(backend);
    }

    QTemporaryDir portals;
    QProcess backend;
    QProcess frontEnd;
};
}  // namespace

// `kiv --toggle` says the text goes to the card, and it does: the copy prompt shows with the
// dictation, whether the welcome guide is open or finished. Nothing claims a paste.
TEST_F(GnomeDebianFrontEnd, TheToggledTextGoesToTheCopyCardWithTheGuideOpenOrFinished)
{
    for (const bool guideOpen : {true, false}) {
        SCOPED_TRACE(guideOpen ? "guide open" : "guide finished");
        ASSERT_TRUE(EndToEnd::writeSettings(home.path(),
            QJsonObject{{QStringLiteral("onboardingCompleted"), !guideOpen},
                {QStringLiteral("cleanupTranscriptions"), false}}));
        log.clear();
        ASSERT_NO_FATAL_FAILURE(startKivUntilReady());
        EndToEnd::AccessibleKiv ui(kiv.processId());

        EXPECT_EQ(toggle().said, QStringLiteral("Kiv is listening.")) << output().toStdString();
        ASSERT_NO_FATAL_FAILURE(speak());
        EXPECT_EQ(toggle().said,
            QStringLiteral("Kiv stopped listening; it cannot paste on this desktop, so its card offers the text to copy."))
            << output().toStdString();
        EXPECT_TRUE(waitUntil([&] { return ui.has(spoken) && ui.has(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); },
            20000))
            << ui.names().join(QLatin1Char('|')).toStdString() << "\n" << output().toStdString();
        EXPECT_FALSE(output().contains(QStringLiteral("[KIV-PERF] release to paste"))) << output().toStdString();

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
class GuideOnGnome : public OnMutter {
protected:
    void prepareSession() override
    {
        ASSERT_NO_FATAL_FAILURE(OnMutter::prepareSession());
        ASSERT_TRUE(EndToEnd::writeSettings(home.path(), QJsonObject{{QStringLiteral("cleanupTranscriptions"), false}}));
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
};

TEST_F(GuideOnGnome, WhereNoAppMayTypeTheGuideSaysSoAndCanBeFinished)
{
    ASSERT_NO_FATAL_FAILURE(startKiv());
    EndToEnd::AccessibleKiv ui(kiv.processId());
    const QString next = QStringLiteral("Continue");
    ASSERT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 60000)) << failure();
    ASSERT_TRUE(ui.press(next, ATSPI_ROLE_PUSH_BUTTON));

    // Permissions: the Accessibility row says what happens here instead of asking for a grant
    // that changes nothing, and Continue opens.
    const QString typingImpossible = QStringLiteral(
        "This desktop lets no app type into other apps, so Kiv can't paste what you say. Each dictation waits on "
        "Kiv's card instead: press Copy there, then paste it yourself.");
    ASSERT_TRUE(waitUntil([&] { return ui.has(typingImpossible); }, 15000)) << failure();
    EXPECT_FALSE(ui.has(QStringLiteral("Grant Accessibility and Microphone to continue")));
    ASSERT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 15000)) << failure();
    ASSERT_TRUE(ui.press(next, ATSPI_ROLE_PUSH_BUTTON));

    // The practice: the dictation lands in the guide's own field, which needs no typing route.
    const QString field = QStringLiteral("Plain");
    ASSERT_TRUE(reachPractice(ui, field, next)) << failure();
    // The X input focus goes to the guide once its window is up; the field has the caret then.
    ASSERT_TRUE(waitUntil([&] {
        if (ui.focused(field))
            return true;
        focusGuide(kiv.processId());
        return false;
    }, 30000)) << failure();
    ASSERT_NO_FATAL_FAILURE(dictateIntoField(ui, field));

    // On through every page to Done, which closes the guide.
    for (int page = 0; page < 5; ++page) {
        ASSERT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 15000))
            << "page " << page << "\n" << failure();
        ASSERT_TRUE(nextPage(ui, next)) << "page " << page << "\n" << failure();
    }
    ASSERT_TRUE(waitUntil([&] { return ui.enabled(QStringLiteral("Done"), ATSPI_ROLE_PUSH_BUTTON); }, 15000)) << failure();
    ASSERT_TRUE(ui.press(QStringLiteral("Done"), ATSPI_ROLE_PUSH_BUTTON));
    EXPECT_TRUE(waitUntil([&] { return !ui.has(QStringLiteral("Done"), ATSPI_ROLE_PUSH_BUTTON); }, 20000)) << failure();
    EXPECT_EQ(kiv.state(), QProcess::Running);
}

}  // namespace
