// A dictation of the real kiv on the headless mutter (GNOME's compositor): `kiv --toggle` starts and
// ends it, the text goes through the portal clipboard and the remote-desktop keyboard into a
// native Wayland Qt field. The portal is the stand-in for a newer front end, on mutter's own
// remote-desktop sessions (tests/helpers/PortalFrontEndDouble.cpp --mutter).
#include "PortalDoubleFormats.h"
#include "AccessibleKiv.h"
#include "EndToEndSupport.h"
#include "KivSessionTest.h"
#include "platform/linux/X11SelectionReader.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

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

    // From the permissions page, once Continue opens there, through the practice dictation (which
    // lands in the guide's own field and needs no typing route) and every page to Done, which
    // closes the guide. Kiv's windows are on the test X server, standing in for XWayland.
    void walkFromPermissionsToDone(EndToEnd::AccessibleKiv& ui)
    {
        const QString next = QStringLiteral("Continue");
        ASSERT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 15000)) << failure();
        ASSERT_TRUE(ui.press(next, ATSPI_ROLE_PUSH_BUTTON));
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
};

class GnomeDictation : public OnMutter {
protected:
    void prepareSession() override
    {
        ASSERT_NO_FATAL_FAILURE(OnMutter::prepareSession());
        ASSERT_NO_FATAL_FAILURE(startPortal());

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
        // What Kiv handed on as it ended goes with the test.
        EndToEnd::endLeftover(EndToEnd::clipboardKeeper(output()));
        EndToEnd::stopProcess(target);
        EndToEnd::stopProcess(portal);
    }

    // Sessions of mutter's own unless a test keeps them in the stand-in.
    virtual QStringList portalOptions() const { return {QStringLiteral("--mutter")}; }
    virtual void startPortal()
    {
        portal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        portal.start(QStringLiteral(KIV_PORTAL_DOUBLE), portalOptions());
        ASSERT_TRUE(portal.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] { return portal.canReadLine(); }, 20000));
        ASSERT_EQ(portal.readLine().trimmed(), "READY");
    }

    // A dictation toggled once the typing route is in place, which lands in the target's field.
    void dictateIntoTarget()
    {
        ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("typing through session")); }, 60000))
            << output().toStdString();
        const QString started = QStringLiteral("[KIV] command --toggle: started");
        const qsizetype startsBefore = output().count(started);
        EXPECT_EQ(toggle().said, QStringLiteral("Kiv is listening.")) << output().toStdString();
        ASSERT_TRUE(waitUntil([&] { return output().count(started) > startsBefore; }, 10000)) << output().toStdString();
        ASSERT_NO_FATAL_FAILURE(speak());
        EXPECT_EQ(toggle().said, QStringLiteral("Kiv stopped listening; the text was typed into the focused field."))
            << output().toStdString();
        EXPECT_TRUE(waitUntil([&] { return targetLines().contains(QStringLiteral("TEXT ") + spoken); }, 30000))
            << targetOutput.toStdString() << "\n" << output().toStdString();
    }

    QDBusMessage portalControl(const QString& method, const QList<QVariant>& args = {})
    {
        QDBusMessage call = QDBusMessage::createMethodCall(portalName, QStringLiteral("/org/kiv/test"),
            QStringLiteral("org.kiv.test.Portal"), method);
        call.setArguments(args);
        return QDBusConnection::sessionBus().call(call, QDBus::Block, 20000);
    }
    void otherAppCopies(const QList<std::pair<QString, QByteArray>>& formats)
    {
        ASSERT_EQ(portalControl(QStringLiteral("OtherAppCopies"), {portalFormatMap(formats), QStringList()}).type(),
            QDBusMessage::ReplyMessage);
    }

    QStringList targetLines()
    {
        targetOutput += QString::fromUtf8(target.readAllStandardOutput());
        return targetOutput.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QProcess portal;
    QProcess target;
    QString targetOutput;
};

// A busy front end: each question about what it offers is answered 1.5 s after it was asked.
class GnomeWithSlowPortal : public GnomeDictation {
protected:
    QStringList portalOptions() const override
    {
        return {QStringLiteral("--mutter"), QStringLiteral("--answer-after"), QStringLiteral("1500")};
    }
};

// The session bus starts the front end when Kiv first asks for it, as on a desktop that starts
// portals on demand; this one takes its name 3 s after it started, longer than a question may
// hold Kiv's start.
class GnomeWithPortalStartedOnDemand : public GnomeDictation {
protected:
    void startPortal() override
    {
        if (qEnvironmentVariableIsEmpty("KIV_SESSION_BUS_DIR"))
            GTEST_SKIP() << "needs the session bus of tools/with-test-services.sh";
        serviceFile = qEnvironmentVariable("KIV_SESSION_BUS_DIR") + QStringLiteral("/services/") + portalName
            + QStringLiteral(".service");
        QFile file(serviceFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("[D-BUS Service]\nName=%1\nExec=/usr/bin/env DBUS_SESSION_BUS_ADDRESS=%2 %3 --mutter "
                                  "--start-after 3000\n")
                       .arg(portalName, qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral(KIV_PORTAL_DOUBLE))
                       .toUtf8());
        file.close();
        ASSERT_NO_FATAL_FAILURE(reloadBus());
    }
    void TearDown() override
    {
        GnomeDictation::TearDown();
        if (serviceFile.isEmpty())
            return;
        QFile::remove(serviceFile);
        reloadBus();
        // The front end the bus started for this test; the next test starts without it.
        QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        if (const QDBusReply<uint> pid = bus->servicePid(portalName); pid.isValid())
            ::kill(pid_t(pid.value()), SIGTERM);
        EXPECT_TRUE(waitUntil([&] { return !bus->isServiceRegistered(portalName); }, 20000));
    }
    static void reloadBus()
    {
        const QDBusMessage reply = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReloadConfig")));
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    QString serviceFile;
};

// Debian 12's front end: no clipboard portal, so no clipboard route on GNOME.
class GnomeWithoutClipboard : public GnomeDictation {
protected:
    QStringList portalOptions() const override { return {QStringLiteral("--mutter"), QStringLiteral("--no-clipboard")}; }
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

// Every question is answered in time, each within its own budget: every route is kept.
TEST_F(GnomeWithSlowPortal, APortalSlowToAnswerEachQuestionKeepsEveryRoute)
{
    ASSERT_NO_FATAL_FAILURE(startKivUntilReady());
    ASSERT_NO_FATAL_FAILURE(dictateIntoTarget());
}

// Kiv's start does not wait for the front end the bus is starting; the routes come once it is
// there, and a dictation then lands in the field.
TEST_F(GnomeWithPortalStartedOnDemand, APortalThatComesUpLateGivesItsRoutesOnceItIsThere)
{
    ASSERT_NO_FATAL_FAILURE(startKivUntilReady());
    EXPECT_TRUE(output().contains(QStringLiteral("[KIV] the desktop portal did not answer within 2 s"))) << output().toStdString();
    ASSERT_NO_FATAL_FAILURE(dictateIntoTarget());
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

    // What the user copied outlives Kiv, as a copy made in any other program would.
    kiv.terminate();
    ASSERT_TRUE(waitUntil([&] { return kiv.state() == QProcess::NotRunning; }, 15000)) << output().toStdString();
    const qint64 keeper = EndToEnd::clipboardKeeper(output());
    EXPECT_GT(keeper, 0) << output().toStdString();
    EXPECT_EQ(clipboard.read().item.data(QStringLiteral("text/plain")), spoken.toUtf8());
    EndToEnd::endLeftover(keeper);
}

namespace {
// GNOME as it runs: Kiv's windows on the compositor's own XWayland, whose clipboard mutter shares
// with its Wayland programs. A GTK program on mutter's Wayland socket reads the clipboard as a
// user's paste would, also after Kiv has ended.
class GnomeOnXWayland : public GnomeDictation {
protected:
    void prepareSession() override
    {
        if (qEnvironmentVariableIsEmpty("KIV_TEST_MUTTER_X11_DISPLAY"))
            GTEST_SKIP() << "needs mutter with XWayland (tools/with-test-services.sh)";
        ASSERT_NO_FATAL_FAILURE(GnomeDictation::prepareSession());
    }
    void TearDown() override
    {
        GnomeDictation::TearDown();
        EndToEnd::stopProcess(copier);
    }
    static QProcessEnvironment onXWayland(QProcessEnvironment env)
    {
        env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("KIV_TEST_MUTTER_X11_DISPLAY"));
        env.insert(QStringLiteral("XAUTHORITY"), qEnvironmentVariable("KIV_TEST_MUTTER_XAUTHORITY"));
        return env;
    }
    QProcessEnvironment kivEnvironment() const override { return onXWayland(GnomeDictation::kivEnvironment()); }

    // The user copies text in an X11 program on XWayland (xclip, which ends once another
    // application takes the clipboard).
    void userCopies(const QByteArray& text)
    {
        copier.setProcessEnvironment(onXWayland(QProcessEnvironment::systemEnvironment()));
        copier.start(QStringLiteral("xclip"), {QStringLiteral("-i"), QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                                   QStringLiteral("clipboard")});
        ASSERT_TRUE(copier.waitForStarted(10000));
        copier.write(text);
        copier.closeWriteChannel();
    }

    // The clipboard's text as a GTK program on mutter's Wayland socket pastes it; "(none)" when
    // the reader could not run.
    QByteArray waylandPaste()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("KIV_TEST_MUTTER_SOCKET"));
        QProcess reader;
        reader.setProcessEnvironment(env);
        reader.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(KIV_GTK_CLIPBOARD_READER)});
        if (!reader.waitForStarted(10000) || !waitUntil([&] { return reader.state() == QProcess::NotRunning; }, 30000)) {
            EndToEnd::stopProcess(reader);
            return "(none)";
        }
        reading = reader.readAllStandardOutput();
        for (const QByteArray& line : reading.split('\n'))
            if (line.startsWith("DATA"))
                return QByteArray::fromHex(line.mid(5));
        return "(none)";
    }
    QByteArray reading;  // what the reader printed last

    // SIGTERM, as a user's session ending sends it; Kiv's log says where the clipboard went.
    void quitKiv()
    {
        kiv.terminate();
        ASSERT_TRUE(waitUntil([&] { return kiv.state() == QProcess::NotRunning; }, 20000)) << output().toStdString();
        output();
    }

    QProcess copier;
};
}  // namespace

// The user's copy, which the restore put back after the dictation, stays on the clipboard once
// Kiv has ended: a keeper on XWayland serves it to Wayland programs.
TEST_F(GnomeOnXWayland, TheUsersCopyOutlivesKivAfterADictation)
{
    const QByteArray users = "the user's own copy";
    ASSERT_NO_FATAL_FAILURE(userCopies(users));
    ASSERT_NO_FATAL_FAILURE(startKivUntilReady());
    ASSERT_TRUE(waitUntil([&] { return waylandPaste() == users; }, 30000)) << "the copy never reached Wayland programs";
    ASSERT_NO_FATAL_FAILURE(dictateIntoTarget());
    // Put back: the copier has lost the clipboard to the paste, and Kiv serves the copy now.
    QByteArray pasted;
    ASSERT_TRUE(waitUntil([&] {
        pasted = waylandPaste();
        return pasted == users && copier.state() == QProcess::NotRunning;
    }, 30000)) << pasted.constData() << "\n" << output().toStdString();

    ASSERT_NO_FATAL_FAILURE(quitKiv());
    EXPECT_GT(EndToEnd::clipboardKeeper(output()), 0) << output().toStdString();
    EXPECT_EQ(waylandPaste(), users) << reading.constData() << "\n" << output().toStdString();
}

// What the user copied from the card stays on the clipboard once Kiv has ended, as a copy made in
// any other program would.
TEST_F(GnomeOnXWayland, TheCardsCopyOutlivesKiv)
{
    // No field has the focus: the dictation waits on the card.
    EndToEnd::stopProcess(target);
    ASSERT_NO_FATAL_FAILURE(startKivUntilReady());
    ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("(with the clipboard)")); }, 30000)) << failure();
    ASSERT_NO_FATAL_FAILURE(dictate());
    EndToEnd::AccessibleKiv ui(kiv.processId());
    ASSERT_TRUE(waitUntil([&] { return ui.press(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); }, 30000)) << failure();
    QByteArray pasted;
    ASSERT_TRUE(waitUntil([&] {
        pasted = waylandPaste();
        return pasted == spoken.toUtf8();
    }, 30000)) << pasted.constData() << "\n" << output().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !ui.has(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); }, 20000))
        << "the card closes once the text is on the clipboard\n" << failure();

    ASSERT_NO_FATAL_FAILURE(quitKiv());
    EXPECT_GT(EndToEnd::clipboardKeeper(output()), 0) << output().toStdString();
    EXPECT_EQ(waylandPaste(), spoken.toUtf8()) << reading.constData() << "\n" << output().toStdString();
}

namespace {
// A session whose start is still waiting, as while the desktop asks the user to allow it: the
// stand-in holds every answer to the session's requests.
class GnomeConsentPending : public GnomeDictation {
protected:
    void prepareSession() override
    {
        ASSERT_NO_FATAL_FAILURE(GnomeDictation::prepareSession());
        ASSERT_EQ(portalControl(QStringLiteral("SetRequests"), {QStringLiteral("elsewhere")}).type(),
            QDBusMessage::ReplyMessage);
    }
};
}  // namespace

// A dictation that ends before the session runs cannot be pasted: the text waits on the card, and
// what the user copied stays on the clipboard, untouched.
TEST_F(GnomeConsentPending, ADictationBeforeTheSessionRunsLeavesTheClipboardAlone)
{
    QProcess owner;
    owner.start(QStringLiteral(KIV_CLIPBOARD_OWNER), {QStringLiteral("serve"), QStringLiteral("16")});
    ASSERT_TRUE(owner.waitForStarted(10000));
    ASSERT_TRUE(waitUntil([&] { return owner.canReadLine(); }, 20000));
    ASSERT_EQ(owner.readLine().trimmed(), "ready");
    X11SelectionReader clipboard({});
    ASSERT_TRUE(clipboard.isAvailable());
    ASSERT_EQ(clipboard.read().item.data(QStringLiteral("text/plain")), "kept text");

    ASSERT_NO_FATAL_FAILURE(startKivUntilReady());
    ASSERT_NO_FATAL_FAILURE(dictate());
    EndToEnd::AccessibleKiv ui(kiv.processId());
    EXPECT_TRUE(waitUntil([&] { return ui.has(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); }, 30000)) << failure();
    EXPECT_FALSE(output().contains(QStringLiteral("typing through session"))) << "the session started after all";
    EXPECT_EQ(clipboard.read().item.data(QStringLiteral("text/plain")), "kept text") << output().toStdString();
    EXPECT_TRUE(targetLines().filter(QStringLiteral("TEXT ") + spoken).isEmpty());
    EndToEnd::stopProcess(owner);
}

namespace {
// The stand-in's own sessions and clipboard, whose keys it can hold unanswered: a portal that has
// hung after the session started. Its keys reach no field, and none must.
class GnomeKeysUnanswered : public GnomeDictation {
protected:
    QStringList portalOptions() const override { return {}; }
};
}  // namespace

// Paste keys the portal never answers hold the user's clipboard no longer than a couple of
// seconds: the text goes to the card. Another application that copied meanwhile keeps its copy:
// neither the V nor the restore goes over it.
TEST_F(GnomeKeysUnanswered, APasteWhoseKeysHangEndsOnTheCardAndLeavesANewerCopy)
{
    ASSERT_NO_FATAL_FAILURE(otherAppCopies({{QStringLiteral("text/plain"), QByteArray("copied before")}}));
    ASSERT_NO_FATAL_FAILURE(startKivUntilReady());
    ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("(with the clipboard)")); }, 20000)) << failure();
    const auto keys = [&] { return portalControl(QStringLiteral("Keys")).arguments().value(0).toStringList(); };
    ASSERT_TRUE(waitUntil([&] { return keys().size() >= 2; }, 20000)) << "the session's Shift tap";
    const qsizetype before = keys().size();
    ASSERT_EQ(portalControl(QStringLiteral("HoldKeys"), {true}).type(), QDBusMessage::ReplyMessage);

    ASSERT_NO_FATAL_FAILURE(dictate());
    ASSERT_TRUE(waitUntil([&] { return keys().mid(before).contains(QStringLiteral("65507:1")); }, 30000)) << failure();
    const QList<std::pair<QString, QByteArray>> newer = {
        {QStringLiteral("text/plain"), QByteArray("USER-NEW-COPY")}, {QStringLiteral("text/x-newer"), QByteArray("1")}};
    ASSERT_NO_FATAL_FAILURE(otherAppCopies(newer));
    EndToEnd::AccessibleKiv ui(kiv.processId());
    EXPECT_TRUE(waitUntil([&] { return ui.has(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); }, 20000)) << failure();
    EXPECT_TRUE(waitUntil([&] {
        return output().contains(QStringLiteral("[KIV-PASTE] the paste keys did not reach the desktop in time"));
    }, 20000)) << failure();
    ASSERT_EQ(portalControl(QStringLiteral("HoldKeys"), {false}).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(waitUntil([&] { return keys().mid(before).contains(QStringLiteral("65507:0")); }, 20000))
        << keys().mid(before).join(' ').toStdString();
    EXPECT_FALSE(keys().mid(before).contains(QStringLiteral("118:1"))) << keys().mid(before).join(' ').toStdString();
    EXPECT_EQ(portalControl(QStringLiteral("MimeTypes")).arguments().value(0).toStringList(),
        (QStringList{QStringLiteral("text/plain"), QStringLiteral("text/x-newer")}))
        << output().toStdString();
}

// A front end that takes 1.5 s to answer the card's Copy: the card waits for the answer and closes,
// the text on the clipboard; it never says the copy failed.
TEST_F(GnomeKeysUnanswered, ACopyThePortalAnswersLateClosesTheCard)
{
    ASSERT_NO_FATAL_FAILURE(startKivUntilReady());
    ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("(with the clipboard)")); }, 20000)) << failure();
    ASSERT_NO_FATAL_FAILURE(dictate());
    EndToEnd::AccessibleKiv ui(kiv.processId());
    ASSERT_TRUE(waitUntil([&] { return ui.has(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); }, 30000)) << failure();
    ASSERT_EQ(portalControl(QStringLiteral("AnswerSelectionAfter"), {1500u}).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(ui.press(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON)) << failure();
    bool failed = false;
    EXPECT_TRUE(waitUntil([&] {
        failed = failed || ui.has(QStringLiteral("Couldn't copy"));
        return !ui.has(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON);
    }, 20000)) << failure();
    EXPECT_FALSE(failed || ui.has(QStringLiteral("Couldn't copy"))) << failure();
    EXPECT_EQ(portalControl(QStringLiteral("OtherAppPastes"), {QStringLiteral("text/plain")}).arguments().value(0).toByteArray(),
        spoken.toUtf8());
}

// A front end that hangs while another application pastes from Kiv's clipboard holds Kiv's end no
// longer than a couple of seconds (not the D-Bus time-out), and the log says what was lost.
TEST_F(GnomeKeysUnanswered, AFrontEndThatHangsAsKivEndsDoesNotHoldTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(otherAppCopies({{QStringLiteral("text/plain"), QByteArray("copied before")}}));
    ASSERT_NO_FATAL_FAILURE(startKivUntilReady());
    ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("(with the clipboard)")); }, 20000)) << failure();
    // No field reads the stand-in's clipboard, so the dictation waits on the card; its Copy has
    // Kiv's session serve the clipboard.
    ASSERT_NO_FATAL_FAILURE(dictate());
    EndToEnd::AccessibleKiv ui(kiv.processId());
    ASSERT_TRUE(waitUntil([&] { return ui.press(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); }, 30000)) << failure();
    const auto owner = [&] { return portalControl(QStringLiteral("Owner")).arguments().value(0).toString(); };
    const auto pasted = [&] {
        return portalControl(QStringLiteral("OtherAppPastes"), {QStringLiteral("text/plain")}).arguments().value(0).toByteArray();
    };
    ASSERT_TRUE(waitUntil([&] { return !owner().isEmpty() && pasted() == spoken.toUtf8(); }, 30000)) << failure();

    ASSERT_EQ(portalControl(QStringLiteral("FallSilent")).type(), QDBusMessage::ReplyMessage);
    // A paste asked of Kiv now: the front end never hands its pipe over.
    QDBusMessage paste = QDBusMessage::createMethodCall(portalName, QStringLiteral("/org/kiv/test"),
        QStringLiteral("org.kiv.test.Portal"), QStringLiteral("OtherAppPastes"));
    paste << QStringLiteral("text/plain");
    const QDBusPendingCall asked = QDBusConnection::sessionBus().asyncCall(paste, 120000);
    ASSERT_FALSE(owner().isEmpty());  // a round trip: the paste was asked of Kiv before this answer

    QElapsedTimer ending;
    ending.start();
    kiv.terminate();
    EXPECT_TRUE(waitUntil([&] { return kiv.state() == QProcess::NotRunning; }, 10000))
        << "still running after " << ending.elapsed() << " ms\n" << output().toStdString();
    EXPECT_TRUE(output().contains(QStringLiteral("[KIV-PASTE] the portal did not hand us the pipe of 1 paste(s) in time")))
        << output().toStdString();
}

namespace {
// A busy front end on mutter's own sessions: it passes Control on and answers it 1.4 s after it
// came, so the paste's V goes out at about 1.4 s and its last key is answered after the delivery
// limit. (The letter keys go at once: a V held that long would repeat in the field.)
class GnomeWithSlowKeys : public GnomeDictation {
protected:
    void startPortal() override
    {
        ASSERT_NO_FATAL_FAILURE(GnomeDictation::startPortal());
        const QDBusMessage slow
            = portalControl(QStringLiteral("AnswerKeysAfter"), {1400u, QVariant::fromValue(QList<int>{0xffe3})});
        ASSERT_EQ(slow.type(), QDBusMessage::ReplyMessage) << slow.errorMessage().toStdString();
    }
};
}  // namespace

// A paste is not given up once its V went out: the field has the text, and no card offers it.
TEST_F(GnomeWithSlowKeys, APasteWhoseLastKeysAreAnsweredAfterTheLimitStaysPasted)
{
    ASSERT_NO_FATAL_FAILURE(startKivUntilReady());
    ASSERT_NO_FATAL_FAILURE(dictateIntoTarget());
    // Its keys answered, after the limit: the paste was judged by its arrival.
    ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("[KIV-PERF] release to paste")); }, 30000))
        << failure();
    EXPECT_TRUE(output().contains(QStringLiteral("[KIV-PASTE] the paste keys are late, but the V went out")))
        << "the keys came in time: this machine did not test the limit\n" << failure();
    EXPECT_FALSE(output().contains(QStringLiteral("[KIV-PASTE] the paste did not arrive"))) << failure();
    EndToEnd::AccessibleKiv ui(kiv.processId());
    EXPECT_FALSE(ui.has(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON)) << failure();
    EXPECT_EQ(targetLines().filter(QStringLiteral("TEXT ")).size(), 1) << targetOutput.toStdString();
}

namespace {
// The stand-in's own clipboard, which sets each selection 3 s after it was asked: Kiv's write of
// the dictation is still on its way when the paste is given up (the paste waits 0.5 s for the
// clipboard).
class GnomeSelectionSetLate : public GnomeKeysUnanswered {
protected:
    void startPortal() override
    {
        ASSERT_NO_FATAL_FAILURE(GnomeKeysUnanswered::startPortal());
        ASSERT_EQ(portalControl(QStringLiteral("AnswerSelectionAfter"), {3000u}).type(), QDBusMessage::ReplyMessage);
    }
    QStringList mimeTypes() { return portalControl(QStringLiteral("MimeTypes")).arguments().value(0).toStringList(); }
    // What a paste from the clipboard gets while Kiv's session owns it; nothing while another
    // application does.
    QByteArray pasted(const QString& mime)
    {
        return portalControl(QStringLiteral("OtherAppPastes"), {mime}).arguments().value(0).toByteArray();
    }
};
}  // namespace

// The user's clipboard, whole, when the portal sets Kiv's selection after the paste was given up:
// the restore waits for it and puts the user's copy back; a copy the user makes while it is on its
// way stays, served in its own formats, never an empty clipboard.
TEST_F(GnomeSelectionSetLate, TheClipboardComesBackOrKeepsANewerCopyAfterALateSelection)
{
    const QList<std::pair<QString, QByteArray>> before
        = {{QStringLiteral("text/plain"), QByteArray("copied before")}, {QStringLiteral("text/x-before"), QByteArray("1")}};
    ASSERT_NO_FATAL_FAILURE(startKivUntilReady());
    ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("(with the clipboard)")); }, 20000)) << failure();
    // Copied once the session runs: Kiv learns an owner's formats as it changes.
    ASSERT_NO_FATAL_FAILURE(otherAppCopies(before));
    EndToEnd::AccessibleKiv ui(kiv.processId());
    const QString givenUp = QStringLiteral("[KIV-PASTE] the clipboard did not become ours in time");

    ASSERT_NO_FATAL_FAILURE(dictate());
    ASSERT_TRUE(waitUntil([&] { return output().contains(givenUp); }, 30000)) << failure();
    EXPECT_TRUE(waitUntil([&] { return ui.has(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); }, 20000)) << failure();
    // Served by Kiv's session: the late selection was answered, and the restore came after it.
    EXPECT_TRUE(waitUntil([&] {
        return mimeTypes() == QStringList{QStringLiteral("text/plain"), QStringLiteral("text/x-before")}
            && pasted(QStringLiteral("text/plain")) == "copied before";
    }, 30000)) << mimeTypes().join(' ').toStdString() << "\n" << failure();
    EXPECT_EQ(pasted(QStringLiteral("text/x-before")), "1");

    // Again, and the user copies while Kiv's selection is on its way.
    const qsizetype givenUpBefore = output().count(givenUp);
    ASSERT_NO_FATAL_FAILURE(dictate());
    ASSERT_TRUE(waitUntil([&] { return output().count(givenUp) > givenUpBefore; }, 30000)) << failure();
    const QList<std::pair<QString, QByteArray>> newer
        = {{QStringLiteral("text/plain"), QByteArray("USER-NEW-COPY")}, {QStringLiteral("text/x-newer"), QByteArray("1")}};
    ASSERT_NO_FATAL_FAILURE(otherAppCopies(newer));
    EXPECT_TRUE(waitUntil([&] {
        return mimeTypes() == QStringList{QStringLiteral("text/plain"), QStringLiteral("text/x-newer")}
            && pasted(QStringLiteral("text/plain")) == "USER-NEW-COPY";
    }, 30000)) << mimeTypes().join(' ').toStdString() << "\n" << failure();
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

// `kiv --toggle` says the text is on the card, and it is: the copy prompt shows with the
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
            QStringLiteral("Kiv stopped listening; its card offers the text to copy."))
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
    ASSERT_NO_FATAL_FAILURE(walkFromPermissionsToDone(ui));
}

// A portal whose remote-desktop session answers Start with an error, each time it is asked: the
// permissions page says the session failed and keeps Allow, which asks again, but a failure Allow
// cannot mend does not hold the guide.
class GuideWithFailingPortal : public GnomeDictation {
protected:
    void prepareSession() override
    {
        ASSERT_NO_FATAL_FAILURE(OnMutter::prepareSession());
        ASSERT_NO_FATAL_FAILURE(startPortal());
        ASSERT_EQ(portalControl(QStringLiteral("SetAnswer"), {2u}).type(), QDBusMessage::ReplyMessage);
        ASSERT_TRUE(EndToEnd::writeSettings(home.path(), QJsonObject{{QStringLiteral("cleanupTranscriptions"), false}}));
    }
    uint consents() { return portalControl(QStringLiteral("Consents")).arguments().value(0).toUInt(); }
};

TEST_F(GuideWithFailingPortal, TheGuideSaysTheSessionFailedKeepsAllowAndCanBeFinished)
{
    ASSERT_NO_FATAL_FAILURE(startKiv());
    EndToEnd::AccessibleKiv ui(kiv.processId());
    const QString next = QStringLiteral("Continue");
    ASSERT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 60000)) << failure();
    ASSERT_TRUE(ui.press(next, ATSPI_ROLE_PUSH_BUTTON));

    const QString failed = QStringLiteral(
        "Your desktop's session that lets Kiv type into other apps failed to start, so Kiv can't paste what you say "
        "for now. Each dictation waits on Kiv's card instead: press Copy there, then paste it yourself. Press Allow "
        "to try again.");
    ASSERT_TRUE(waitUntil([&] { return ui.has(failed); }, 30000)) << failure();
    // Allow asks the portal again each time it is pressed, and each time it fails again.
    for (int press = 0; press < 2; ++press) {
        const uint asked = consents();
        ASSERT_TRUE(ui.press(QStringLiteral("Allow"), ATSPI_ROLE_PUSH_BUTTON)) << failure();
        ASSERT_TRUE(waitUntil([&] { return consents() > asked; }, 20000)) << "Allow did not ask again\n" << failure();
        ASSERT_TRUE(waitUntil([&] { return ui.has(failed) && ui.has(QStringLiteral("Allow"), ATSPI_ROLE_PUSH_BUTTON); },
            20000)) << failure();
    }
    EXPECT_FALSE(ui.has(QStringLiteral("Allow Kiv to type into other apps to continue"))) << failure();
    ASSERT_NO_FATAL_FAILURE(walkFromPermissionsToDone(ui));
}

// The user declined the desktop's dialog that lets Kiv type: the guide's Accessibility row offers
// to ask again, and its button is heard as it reads.
class GuideAfterADeclinedConsent : public GnomeDictation {
protected:
    void prepareSession() override
    {
        ASSERT_NO_FATAL_FAILURE(GnomeDictation::prepareSession());
        ASSERT_EQ(portalControl(QStringLiteral("SetAnswer"), {1u}).type(), QDBusMessage::ReplyMessage);
        // A profile that has not been through the guide.
        ASSERT_TRUE(EndToEnd::writeSettings(home.path(), QJsonObject{{QStringLiteral("cleanupTranscriptions"), false}}));
    }
};

TEST_F(GuideAfterADeclinedConsent, TheButtonIsHeardAsItReadsAfterItsTextChanged)
{
    ASSERT_NO_FATAL_FAILURE(startKiv());
    EndToEnd::AccessibleKiv ui(kiv.processId());
    const QString next = QStringLiteral("Continue");
    ASSERT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 60000)) << failure();
    ASSERT_TRUE(ui.press(next, ATSPI_ROLE_PUSH_BUTTON));
    // The row's button read "Grant" when the page was built; the declined consent made it "Allow".
    ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("the user did not allow Kiv to type")); }, 30000))
        << failure();
    EXPECT_TRUE(waitUntil([&] { return ui.has(QStringLiteral("Allow"), ATSPI_ROLE_PUSH_BUTTON); }, 15000)) << failure();
    // Allowed this time: the row asks no more.
    ASSERT_EQ(portalControl(QStringLiteral("SetAnswer"), {0u}).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(ui.press(QStringLiteral("Allow"), ATSPI_ROLE_PUSH_BUTTON)) << failure();
    EXPECT_TRUE(waitUntil([&] { return !ui.has(QStringLiteral("Allow"), ATSPI_ROLE_PUSH_BUTTON); }, 30000)) << failure();
}

}  // namespace

namespace {
// Nothing copied since the desktop session began, as after every login: mutter's clipboard is
// empty when Kiv starts. Kiv's windows on the test X server, as on GNOME without XWayland.
class GnomeEmptyClipboard : public GnomeDictation {
protected:
    void prepareSession() override
    {
        ASSERT_NO_FATAL_FAILURE(GnomeDictation::prepareSession());
        const QDBusMessage emptied = portalControl(QStringLiteral("EmptyClipboard"));
        ASSERT_EQ(emptied.type(), QDBusMessage::ReplyMessage) << emptied.errorMessage().toStdString();
    }

    // The formats a GTK program on mutter's Wayland socket finds on the clipboard as a user's paste
    // would; "(none)" when the reader could not run.
    QStringList waylandTypes()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("KIV_TEST_MUTTER_SOCKET"));
        QProcess reader;
        reader.setProcessEnvironment(env);
        reader.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(KIV_GTK_CLIPBOARD_READER)});
        if (!reader.waitForStarted(10000) || !waitUntil([&] { return reader.state() == QProcess::NotRunning; }, 30000)) {
            EndToEnd::stopProcess(reader);
            return {QStringLiteral("(none)")};
        }
        for (const QByteArray& line : reader.readAllStandardOutput().split('\n'))
            if (line.startsWith("TYPES"))
                return QString::fromUtf8(line.mid(6)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        return {QStringLiteral("(none)")};
    }

    // A dictation types, and leaves the clipboard empty, as it found it; so does one of Kiv
    // started again, which finds nothing of the Kiv before on the clipboard.
    void dictationsLeaveTheClipboardEmpty()
    {
        ASSERT_EQ(waylandTypes(), QStringList());
        for (const char* run : {"first start", "started again"}) {
            SCOPED_TRACE(run);
            log.clear();
            ASSERT_NO_FATAL_FAILURE(startKivUntilReady());
            const qsizetype typedBefore = targetLines().filter(QStringLiteral("TEXT ")).size();
            ASSERT_NO_FATAL_FAILURE(dictateIntoTarget());
            EXPECT_TRUE(waitUntil([&] { return targetLines().filter(QStringLiteral("TEXT ")).size() > typedBefore; }, 30000))
                << targetOutput.toStdString() << "\n" << output().toStdString();
            EXPECT_FALSE(output().contains(QStringLiteral("stopped sending"))) << output().toStdString();
            QStringList types;
            EXPECT_TRUE(waitUntil([&] {
                types = waylandTypes();
                return types.isEmpty();
            }, 30000)) << types.join(' ').toStdString() << "\n" << output().toStdString();
            kiv.terminate();
            ASSERT_TRUE(waitUntil([&] { return kiv.state() == QProcess::NotRunning; }, 20000)) << output().toStdString();
        }
    }
};

// The same with Kiv's windows on mutter's own XWayland, as GNOME runs.
class GnomeEmptyClipboardOnXWayland : public GnomeEmptyClipboard {
protected:
    void prepareSession() override
    {
        if (qEnvironmentVariableIsEmpty("KIV_TEST_MUTTER_X11_DISPLAY"))
            GTEST_SKIP() << "needs mutter with XWayland (tools/with-test-services.sh)";
        ASSERT_NO_FATAL_FAILURE(GnomeEmptyClipboard::prepareSession());
    }
    QProcessEnvironment kivEnvironment() const override
    {
        QProcessEnvironment env = GnomeEmptyClipboard::kivEnvironment();
        env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("KIV_TEST_MUTTER_X11_DISPLAY"));
        env.insert(QStringLiteral("XAUTHORITY"), qEnvironmentVariable("KIV_TEST_MUTTER_XAUTHORITY"));
        return env;
    }
};
}  // namespace

TEST_F(GnomeEmptyClipboard, DictationsOverAnEmptyClipboardTypeAndLeaveItEmpty)
{
    ASSERT_NO_FATAL_FAILURE(dictationsLeaveTheClipboardEmpty());
}

TEST_F(GnomeEmptyClipboardOnXWayland, DictationsOverAnEmptyClipboardTypeAndLeaveItEmpty)
{
    ASSERT_NO_FATAL_FAILURE(dictationsLeaveTheClipboardEmpty());
}
