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
#include <QDBusMessage>
#include <QDBusReply>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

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
    EXPECT_FALSE(post.typingClosed()) << "refused, never started";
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
    // The paste of the dictation under way is lost, and said so; the dictation that finds the
    // route down starts a new session.
    TestSupport::LogCapture log;
    startFrontEnd();
    post.postPaste();
    EXPECT_TRUE(log.contains(QStringLiteral("paste not typed")));
    post.resumeTyping();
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
    EXPECT_FALSE(post.typingClosed());
    ASSERT_TRUE(control().call(QStringLiteral("CloseSessions")).type() == QDBusMessage::ReplyMessage);
    ASSERT_TRUE(waitForState(*session, PortalRemoteDesktop::State::closed));
    EXPECT_FALSE(post.isAvailable());
    EXPECT_FALSE(session->notifyKeysym(0x76, true));
    // Closed, which the guide says as such, and Allow may start it again.
    EXPECT_TRUE(post.typingClosed());
    EXPECT_TRUE(post.typingCanBeAsked());
}

namespace {
// The same session against the stand-in front end, which can refuse a key or hold its answers.
class PortalKeysOnTheDoubleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariable("KIV_TEST_MUTTER_SOCKET").isEmpty())
            GTEST_SKIP() << "run under tools/with-test-services.sh";
        ASSERT_TRUE(QTest::qWaitFor([] { return !portalRunning(); }, deadlineMs)) << "a portal front end is still running";
        portal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        portal.start(QStringLiteral(KIV_PORTAL_DOUBLE), {});
        ASSERT_TRUE(portal.waitForStarted());
        ASSERT_TRUE(QTest::qWaitFor([&] { return portal.canReadLine() || portal.state() == QProcess::NotRunning; },
            deadlineMs));
        ASSERT_EQ(portal.readLine().trimmed(), "READY");
        session = std::make_shared<PortalRemoteDesktop>(QDBusConnection::sessionBus(), dir.filePath("token"));
        session->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return session->state() == PortalRemoteDesktop::State::started; }, deadlineMs));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !session->keysPending(); }, deadlineMs));  // its Shift tap
    }
    void TearDown() override
    {
        session.reset();
        if (portal.state() != QProcess::NotRunning) {
            portal.kill();
            portal.waitForFinished();
        }
        EXPECT_TRUE(QTest::qWaitFor([] { return !portalRunning(); }, deadlineMs)) << "the portal front end did not end";
    }
    static bool portalRunning()
    {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    QDBusMessage control(const QString& method, const QList<QVariant>& args = {})
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
            QStringLiteral("/org/kiv/test"), QStringLiteral("org.kiv.test.Portal"), method);
        call.setArguments(args);
        return QDBusConnection::sessionBus().call(call, QDBus::Block, deadlineMs);
    }
    QStringList keys() { return control(QStringLiteral("Keys")).arguments().value(0).toStringList(); }

    // Pastes and waits for the route's verdict on the keys.
    std::optional<bool> pasteAndWait(PortalKeyPost& post)
    {
        std::optional<bool> delivered;
        post.postPaste();
        post.whenPasteDelivered([&](bool d) { delivered = d; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return delivered.has_value(); }, deadlineMs)) << "no verdict on the paste";
        return delivered;
    }

    QTemporaryDir dir;
    QProcess portal;
    std::shared_ptr<PortalRemoteDesktop> session;
};
}  // namespace

// A refused V press: the paste is not delivered, and Control still goes up, so that the user's
// next keys are no shortcuts. The next paste goes through whole.
TEST_F(PortalKeysOnTheDoubleTest, ARefusedKeyStillSendsTheReleases)
{
    PortalKeyPost post(session);
    const QStringList before = keys();
    ASSERT_EQ(control(QStringLiteral("RefuseKey"), {0x76}).type(), QDBusMessage::ReplyMessage);
    TestSupport::LogCapture log;
    EXPECT_EQ(pasteAndWait(post), std::optional(false));
    EXPECT_TRUE(log.contains(QStringLiteral("refused a key")));
    EXPECT_EQ(keys().mid(before.size()), (QStringList{QStringLiteral("65507:1"), QStringLiteral("118:0"), QStringLiteral("65507:0")}));

    EXPECT_EQ(pasteAndWait(post), std::optional(true));
    EXPECT_EQ(keys().mid(before.size() + 3), (QStringList{QStringLiteral("65507:1"), QStringLiteral("118:1"),
                                                 QStringLiteral("118:0"), QStringLiteral("65507:0")}));
}

// The keys are delivered when the portal has answered them, not when they were handed over.
TEST_F(PortalKeysOnTheDoubleTest, APasteIsDeliveredOnlyOnceThePortalAnsweredItsKeys)
{
    PortalKeyPost post(session);
    session->setKeyTimeout(std::chrono::minutes(5));  // held here, not lost
    ASSERT_EQ(control(QStringLiteral("HoldKeys"), {true}).type(), QDBusMessage::ReplyMessage);
    std::optional<bool> delivered;
    post.postPaste();
    post.whenPasteDelivered([&](bool d) { delivered = d; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return keys().contains(QStringLiteral("65507:1")); }, deadlineMs));
    // The portal holds that key's answer: the next key waits for it, and the paste is not delivered.
    QCoreApplication::processEvents();
    EXPECT_FALSE(keys().contains(QStringLiteral("118:1"))) << "a key went before the one before it was answered";
    EXPECT_FALSE(delivered.has_value());
    ASSERT_EQ(control(QStringLiteral("HoldKeys"), {false}).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(QTest::qWaitFor([&] { return delivered.has_value(); }, deadlineMs));
    EXPECT_EQ(delivered, std::optional(true));
    EXPECT_TRUE(keys().endsWith(QStringLiteral("65507:0")));

    // A session that is not running delivers nothing.
    session->close();
    delivered.reset();
    post.postPaste();
    post.whenPasteDelivered([&](bool d) { delivered = d; });
    EXPECT_EQ(delivered, std::optional(false));
}

// A portal that never answers a key holds it no longer than the key time-out: the paste counts
// as refused long before D-Bus would give up on each call (25 s), and Control still goes up.
TEST_F(PortalKeysOnTheDoubleTest, KeysThePortalNeverAnswersCountAsRefused)
{
    PortalKeyPost post(session);
    ASSERT_LT(PortalRemoteDesktop::defaultKeyTimeout * 4, std::chrono::milliseconds(deadlineMs));
    const qsizetype before = keys().size();
    ASSERT_EQ(control(QStringLiteral("HoldKeys"), {true}).type(), QDBusMessage::ReplyMessage);
    TestSupport::LogCapture log;
    EXPECT_EQ(pasteAndWait(post), std::optional(false));
    EXPECT_TRUE(log.contains(QStringLiteral("remote-desktop portal did not answer a key within")))
        << log.lines().join('\n').toStdString();
    // The V never went down, so it does not go up either.
    EXPECT_EQ(keys().mid(before), (QStringList{QStringLiteral("65507:1"), QStringLiteral("65507:0")}));
}

// A portal that answers the V only after its time-out has passed it on then: the paste counted
// it refused, and whoever asked hears that it went after all.
TEST_F(PortalKeysOnTheDoubleTest, AVThePortalAnswersAfterItsTimeOutIsReportedPassedOnLate)
{
    PortalKeyPost post(session);
    session->setKeyTimeout(std::chrono::milliseconds(500));
    ASSERT_EQ(control(QStringLiteral("AnswerKeysAfter"), {uint(2000), QVariant::fromValue(QList<int>{118})}).type(),
        QDBusMessage::ReplyMessage);
    TestSupport::LogCapture log;
    std::optional<bool> delivered;
    bool late = false;
    post.postPaste();
    post.whenPasteDelivered([&](bool d) { delivered = d; });
    post.whenPasteKeyPassedOnLate([&] { late = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return delivered.has_value(); }, deadlineMs));
    EXPECT_EQ(delivered, std::optional(false));
    EXPECT_TRUE(log.contains(QStringLiteral("remote-desktop portal did not answer a key within 500 ms")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return late; }, deadlineMs)) << "the V's late answer went unheard";
    ASSERT_EQ(control(QStringLiteral("AnswerKeysAfter"), {uint(0), QVariant::fromValue(QList<int>{})}).type(),
        QDBusMessage::ReplyMessage);
}

// The V goes out only if the paste is still wanted when its turn comes: the keys before it may
// have taken long enough for another application to copy something.
TEST_F(PortalKeysOnTheDoubleTest, AVNoLongerWantedWhenItsTurnComesIsLeftOut)
{
    PortalKeyPost post(session);
    session->setKeyTimeout(std::chrono::minutes(5));
    const qsizetype before = keys().size();
    ASSERT_EQ(control(QStringLiteral("HoldKeys"), {true}).type(), QDBusMessage::ReplyMessage);
    bool wanted = true;
    int asked = 0;
    std::optional<bool> delivered;
    TestSupport::LogCapture log;
    post.postPasteIf([&] {
        ++asked;
        return wanted;
    });
    post.whenPasteDelivered([&](bool d) { delivered = d; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return keys().contains(QStringLiteral("65507:1")); }, deadlineMs));
    EXPECT_EQ(asked, 0) << "asked before its turn";
    wanted = false;
    ASSERT_EQ(control(QStringLiteral("HoldKeys"), {false}).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(QTest::qWaitFor([&] { return delivered.has_value(); }, deadlineMs));
    EXPECT_EQ(delivered, std::optional(false));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(log.contains(QStringLiteral("paste not typed: the clipboard no longer holds the text to paste")));
    EXPECT_EQ(keys().mid(before), (QStringList{QStringLiteral("65507:1"), QStringLiteral("65507:0")}));

    // Still wanted: the whole paste goes.
    EXPECT_EQ(pasteAndWait(post), std::optional(true));
    EXPECT_EQ(keys().mid(before + 2), (QStringList{QStringLiteral("65507:1"), QStringLiteral("118:1"),
                                          QStringLiteral("118:0"), QStringLiteral("65507:0")}));
}
