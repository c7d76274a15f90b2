// The remote-desktop portal route on the headless mutter: Kiv's session code against the real
// xdg-desktop-portal front end, whose back end (tests/helpers) types through mutter's own
// remote-desktop API, into a native Wayland Qt field.
#include "platform/linux/PortalKeyPost.h"
#include "platform/linux/PortalRemoteDesktop.h"

#include "TestSupport.h"
#include "WaylandTestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {
const QString backendName = QStringLiteral("org.freedesktop.impl.portal.desktop.kivremote");
constexpr int deadlineMs = 20000;  // a limit for a loaded machine

class PortalRemoteDesktopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariable("KIV_TEST_MUTTER_SOCKET").isEmpty())
            GTEST_SKIP() << "run under tools/with-test-services.sh";
        ASSERT_TRUE(dir.isValid());
        QFile portal(dir.filePath(QStringLiteral("kivremote.portal")));
        ASSERT_TRUE(portal.open(QIODevice::WriteOnly));
        portal.write("[portal]\nDBusName=org.freedesktop.impl.portal.desktop.kivremote\n"
                     "Interfaces=org.freedesktop.impl.portal.RemoteDesktop;\nUseIn=kivtest\n");
        portal.close();
        startBackend();
        startFrontEnd();
    }

    void TearDown() override
    {
        field.stop();
        for (QProcess* process : {frontEnd.get(), backend.get()}) {
            if (process && process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished();
            }
        }
    }

    void startBackend()
    {
        backend = std::make_unique<QProcess>();
        backend->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        backend->start(QStringLiteral(KIV_REMOTE_DESKTOP_BACKEND), {});
        ASSERT_TRUE(backend->waitForStarted());
        ASSERT_TRUE(QTest::qWaitFor([&] { return backend->canReadLine() || backend->state() == QProcess::NotRunning; },
            deadlineMs));
        ASSERT_EQ(backend->readLine().trimmed(), "READY");
    }

    // The real front end, replacing any other on the test bus, reading our back end's .portal file.
    void startFrontEnd()
    {
        frontEnd = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DESKTOP_PORTAL_DIR"), dir.path());
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("kivtest"));
        frontEnd->setProcessEnvironment(env);
        frontEnd->setProcessChannelMode(QProcess::ForwardedChannels);
        frontEnd->start(QStringLiteral("/usr/libexec/xdg-desktop-portal"), {QStringLiteral("--replace")});
        ASSERT_TRUE(frontEnd->waitForStarted());
        // Ours must own the name: one the bus started on demand would not know our back end.
        auto ownedByOurs = [&] {
            QDBusReply<uint> pid = QDBusConnection::sessionBus().interface()->servicePid(
                QStringLiteral("org.freedesktop.portal.Desktop"));
            return pid.isValid() && qint64(pid.value()) == frontEnd->processId();
        };
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return frontEnd->state() == QProcess::NotRunning
                    || (ownedByOurs()
                        && PortalRemoteDesktop::offersKeyboard(QDBusConnection::sessionBus(), nullptr, 1000));
            },
            deadlineMs));
        ASSERT_EQ(frontEnd->state(), QProcess::Running);
    }

    // A Qt field on mutter's own Wayland socket, focused, with text of its own on the clipboard.
    void startTarget(const QString& clipboardText)
    {
        ASSERT_TRUE(field.start(QStringLiteral(KIV_KEY_TARGET), clipboardText, deadlineMs))
            << field.output().toStdString() << keys().join(' ').toStdString();
    }
    bool waitForTarget(const QString& line) { return field.waitFor(line, deadlineMs); }

    QDBusInterface control()
    {
        return QDBusInterface(backendName, QStringLiteral("/org/kiv/test"), QStringLiteral("org.kiv.test.RemoteDesktop"));
    }
    uint consents()
    {
        QDBusReply<uint> reply = control().call(QStringLiteral("Consents"));
        return reply.isValid() ? reply.value() : 9999;
    }
    QStringList keys()
    {
        QDBusReply<QStringList> reply = control().call(QStringLiteral("Keys"));
        return reply.value();
    }

    QString primeKeyboard(PortalRemoteDesktop& session) { return field.primeKeyboard(session); }

    static bool waitForState(PortalRemoteDesktop& session, PortalRemoteDesktop::State state)
    {
        return QTest::qWaitFor([&] { return session.state() == state; }, deadlineMs);
    }

    QTemporaryDir dir;
    std::unique_ptr<QProcess> backend;
    std::unique_ptr<QProcess> frontEnd;
    WaylandTest::MutterField field;
};
}  // namespace

TEST_F(PortalRemoteDesktopTest, PasteAndDeleteLandInANativeWaylandFieldWithOneConsent)
{
    startTarget(QStringLiteral("pasted words"));
    auto session = std::make_shared<PortalRemoteDesktop>(QDBusConnection::sessionBus(), dir.filePath("token"));
    PortalKeyPost post(session);
    session->start();
    EXPECT_TRUE(post.isAvailable()) << "available while the user is asked";
    ASSERT_TRUE(waitForState(*session, PortalRemoteDesktop::State::started));
    const QString primed = primeKeyboard(*session);
    ASSERT_FALSE(primed.isEmpty());

    post.postDelete(int(primed.size()));
    ASSERT_TRUE(waitForTarget(QStringLiteral("TEXT "))) << field.output().toStdString() << keys().join(' ').toStdString();
    post.postPaste();
    ASSERT_TRUE(waitForTarget(QStringLiteral("TEXT pasted words"))) << field.output().toStdString() << keys().join(' ').toStdString();
    post.postDelete(2);
    ASSERT_TRUE(waitForTarget(QStringLiteral("TEXT pasted wor"))) << field.output().toStdString() << keys().join(' ').toStdString();
    EXPECT_FALSE(field.output().contains(QStringLiteral("TEXT pasted wo\n"))) << "one Delete too many";

    // The next dictation types through the same session: the user is not asked again.
    post.postPaste();
    ASSERT_TRUE(waitForTarget(QStringLiteral("TEXT pasted worpasted words"))) << field.output().toStdString() << keys().join(' ').toStdString();
    EXPECT_EQ(consents(), 1u);
    // Control went up after each paste: nothing typed later would be a shortcut.
    QStringList sent;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        sent = keys();
        return sent.count(QStringLiteral("65507:0")) == 2;
    }, deadlineMs)) << sent.join(' ').toStdString();
    EXPECT_EQ(sent.count(QStringLiteral("65507:1")), 2);
    EXPECT_EQ(sent.last(), QStringLiteral("65507:0"));
}

TEST_F(PortalRemoteDesktopTest, ARefusedConsentIsNotAvailableAndTypesNothing)
{
    ASSERT_TRUE(control().call(QStringLiteral("SetAnswer"), uint(1)).type() == QDBusMessage::ReplyMessage);
    TestSupport::LogCapture log;
    auto session = std::make_shared<PortalRemoteDesktop>(QDBusConnection::sessionBus(), dir.filePath("token"));
    PortalKeyPost post(session);
    session->start();
    ASSERT_TRUE(waitForState(*session, PortalRemoteDesktop::State::refused))
        << int(session->state()) << log.lines().join('\n').toStdString();
    EXPECT_FALSE(post.isAvailable());
    post.postPaste();
    EXPECT_TRUE(keys().isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("paste not typed")));
    // Refusing is an answer: typing again does not ask the user again on its own.
    EXPECT_EQ(session->state(), PortalRemoteDesktop::State::refused);
    EXPECT_EQ(consents(), 1u);
    EXPECT_FALSE(QFile::exists(dir.filePath("token")));
}

TEST_F(PortalRemoteDesktopTest, ThePortalGoingAwayEndsTheSessionAndTheNextPasteStartsAnother)
{
    startTarget(QStringLiteral("again"));
    auto session = std::make_shared<PortalRemoteDesktop>(QDBusConnection::sessionBus(), dir.filePath("token"));
    PortalKeyPost post(session);
    session->start();
    ASSERT_TRUE(waitForState(*session, PortalRemoteDesktop::State::started));

    // Its Shift tap has gone through: a front end killed between press and release would leave
    // Shift held in mutter, which no route could mend.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !session->keysPending(); }, deadlineMs));
    frontEnd->kill();
    frontEnd->waitForFinished();
    ASSERT_TRUE(waitForState(*session, PortalRemoteDesktop::State::closed));
    EXPECT_FALSE(post.isAvailable());
    // The paste of the dictation under way is lost, and said so; the route starts a new session.
    TestSupport::LogCapture log;
    startFrontEnd();
    post.postPaste();
    EXPECT_TRUE(log.contains(QStringLiteral("paste not typed")));
    ASSERT_TRUE(waitForState(*session, PortalRemoteDesktop::State::started));
    const QString primed = primeKeyboard(*session);
    post.postPaste();
    ASSERT_TRUE(waitForTarget(QStringLiteral("TEXT ") + primed + QStringLiteral("again"))) << field.output().toStdString() << keys().join(' ').toStdString();
}

TEST_F(PortalRemoteDesktopTest, ASessionClosedByTheDesktopIsNoLongerAvailable)
{
    auto session = std::make_shared<PortalRemoteDesktop>(QDBusConnection::sessionBus(), dir.filePath("token"));
    PortalKeyPost post(session);
    session->start();
    ASSERT_TRUE(waitForState(*session, PortalRemoteDesktop::State::started));
    ASSERT_TRUE(control().call(QStringLiteral("CloseSessions")).type() == QDBusMessage::ReplyMessage);
    ASSERT_TRUE(waitForState(*session, PortalRemoteDesktop::State::closed));
    EXPECT_FALSE(post.isAvailable());
    EXPECT_FALSE(session->notifyKeysym(0x76, true));
}
