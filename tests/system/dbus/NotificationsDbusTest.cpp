// Against python-dbusmock's notification daemon on the session bus of tools/with-test-services.sh.
#include "DbusMock.h"
#include "QtPrinters.h"
#include "TestSupport.h"
#include "platform/linux/FreedesktopNotifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kCapabilitiesWithActions = QStringLiteral(R"({"capabilities": "body actions body-markup"})");

NotificationCategory vocabularyCategory()
{
    return {QStringLiteral("KIV_VOCAB_SUGGESTION"), {{QStringLiteral("KIV_VOCAB_ADD"), QStringLiteral("Add to Vocabulary")}}};
}

NotificationRequest vocabularyRequest(const QString& identifier = QStringLiteral("req-1"))
{
    NotificationRequest request;
    request.identifier = identifier;
    request.title = QStringLiteral("Add “<Kiv>” to your vocabulary?");
    request.body = QStringLiteral("You changed “a<b” to “R&D”. Kiv can prefer it next time.");
    request.categoryIdentifier = QStringLiteral("KIV_VOCAB_SUGGESTION");
    request.userInfo = {{QStringLiteral("vocabWord"), QStringLiteral("R&D")},
                        {QStringLiteral("vocabOriginal"), QStringLiteral("a<b")}};
    return request;
}

class NotificationsDbusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under tools/with-test-services.sh";
    }

    std::unique_ptr<DbusMock> startDaemon(const QString& parameters = kCapabilitiesWithActions)
    {
        auto mock = std::make_unique<DbusMock>(QDBusConnection::sessionBus(), kService, kPath,
                                               QStringLiteral("notification_daemon"), false, parameters);
        EXPECT_TRUE(mock->start()) << mock->log().toStdString();
        return mock;
    }

    // Posts and waits until the server answered; returns whether it accepted.
    static bool post(FreedesktopNotifications& notifications, const NotificationRequest& request)
    {
        QSignalSpy finished(&notifications, &FreedesktopNotifications::postFinished);
        notifications.add(request);
        if (!finished.wait(10000))
            return false;
        return finished.constFirst().at(1).toBool();
    }
};

}  // namespace

TEST_F(NotificationsDbusTest, PostsTitleEscapedBodyAndTheCategoryButtons)
{
    auto daemon = startDaemon();
    FreedesktopNotifications notifications;
    notifications.setCategories({vocabularyCategory()});
    ASSERT_TRUE(post(notifications, vocabularyRequest()));

    const QList<QVariantList> calls = daemon->methodCalls(QStringLiteral("Notify"));
    ASSERT_EQ(calls.size(), 1);
    const QVariantList& args = calls.first();
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[0].toString(), QStringLiteral("Kiv"));
    EXPECT_EQ(args[1].toUInt(), 0u) << "a new identifier replaces nothing";
    EXPECT_EQ(args[3].toString(), QStringLiteral("Add “<Kiv>” to your vocabulary?")) << "the summary is never markup";
    EXPECT_EQ(args[4].toString(), QStringLiteral("You changed “a&lt;b” to “R&amp;D”. Kiv can prefer it next time."));
    EXPECT_EQ(args[5].toStringList(), (QStringList{QStringLiteral("default"), QString(), QStringLiteral("KIV_VOCAB_ADD"),
                                                   QStringLiteral("Add to Vocabulary")}));
    EXPECT_EQ(args[7].toInt(), -1);
    EXPECT_EQ(notifications.openNotificationCount(), 1);
}

TEST_F(NotificationsDbusTest, SameIdentifierReplacesTheNotificationStillShowing)
{
    auto daemon = startDaemon();
    FreedesktopNotifications notifications;
    NotificationRequest nudge;
    nudge.identifier = QStringLiteral("rephrase-personalize");
    nudge.title = QStringLiteral("Make Kiv sound like you");
    ASSERT_TRUE(post(notifications, nudge));
    ASSERT_TRUE(post(notifications, vocabularyRequest(QStringLiteral("other"))));
    ASSERT_TRUE(post(notifications, nudge));
    const auto calls = daemon->methodCalls(QStringLiteral("Notify"));
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[0][1].toUInt(), 0u);
    EXPECT_EQ(calls[1][1].toUInt(), 0u);
    EXPECT_EQ(calls[2][1].toUInt(), 1u) << "replaces the first nudge";
    EXPECT_EQ(notifications.openNotificationCount(), 2);

    // Once closed, the same identifier makes a new notification.
    daemon->call(kService, QStringLiteral("CloseNotification"), {1u});
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifications.openNotificationCount() == 1; }, 5000));
    ASSERT_TRUE(post(notifications, nudge));
    EXPECT_EQ(daemon->methodCalls(QStringLiteral("Notify")).at(3)[1].toUInt(), 0u);
}

TEST_F(NotificationsDbusTest, PlainTextServerGetsTheBodyAsWrittenAndNoButtonsWithoutCategory)
{
    auto daemon = startDaemon(QStringLiteral(R"({"capabilities": "body actions"})"));
    FreedesktopNotifications notifications;
    NotificationRequest request = vocabularyRequest();
    request.categoryIdentifier.clear();
    ASSERT_TRUE(post(notifications, request));
    const auto calls = daemon->methodCalls(QStringLiteral("Notify"));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.first()[4].toString(), request.body);
    EXPECT_EQ(calls.first()[5].toStringList(), (QStringList{QStringLiteral("default"), QString()}));
}

TEST_F(NotificationsDbusTest, ActionsAndClicksReachTheHandlerWithTheUserInfo)
{
    auto daemon = startDaemon();
    FreedesktopNotifications notifications;
    notifications.setCategories({vocabularyCategory()});
    QList<NotificationResponse> responses;
    notifications.setResponseHandler([&responses](const NotificationResponse& response) { responses << response; });
    ASSERT_TRUE(post(notifications, vocabularyRequest(QStringLiteral("first"))));
    ASSERT_TRUE(post(notifications, vocabularyRequest(QStringLiteral("second"))));
    const uint first = 1, second = 2;  // the daemon numbers from 1

    // The daemon sends the signal before it answers EmitSignal, and one sender's messages arrive
    // in order: after the answer, the signal is in our queue.
    auto invoke = [&](uint id, const QString& key) {
        EXPECT_TRUE(daemon->emitSignal(kService, QStringLiteral("ActionInvoked"), QStringLiteral("us"), {id, key}));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    };
    invoke(second, QStringLiteral("KIV_VOCAB_ADD"));
    ASSERT_EQ(responses.size(), 1);
    EXPECT_EQ(responses[0].actionIdentifier, QStringLiteral("KIV_VOCAB_ADD"));
    EXPECT_EQ(responses[0].requestIdentifier, QStringLiteral("second"));
    EXPECT_EQ(responses[0].categoryIdentifier, QStringLiteral("KIV_VOCAB_SUGGESTION"));
    EXPECT_EQ(responses[0].userInfo.value(QStringLiteral("vocabWord")).toString(), QStringLiteral("R&D"));
    EXPECT_EQ(responses[0].userInfo.value(QStringLiteral("vocabOriginal")).toString(), QStringLiteral("a<b"));

    invoke(first, QStringLiteral("default"));
    ASSERT_EQ(responses.size(), 2);
    EXPECT_EQ(responses[1].actionIdentifier, NotificationResponse::defaultActionIdentifier);
    EXPECT_EQ(responses[1].requestIdentifier, QStringLiteral("first"));

    // Not ours, not one of its buttons, or already closed: nothing.
    invoke(77, QStringLiteral("default"));
    invoke(first, QStringLiteral("KIV_FILLER_REMOVE"));
    EXPECT_TRUE(daemon->emitSignal(kService, QStringLiteral("NotificationClosed"), QStringLiteral("uu"), {first, 2u}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return notifications.openNotificationCount() == 1; }, 5000));
    EXPECT_EQ(notifications.openNotificationCount(), 1);
    invoke(first, QStringLiteral("default"));
    EXPECT_EQ(responses.size(), 2);

    // The daemon closing a notification through its own method is seen too.
    daemon->call(kService, QStringLiteral("CloseNotification"), {second});
    EXPECT_TRUE(QTest::qWaitFor([&] { return notifications.openNotificationCount() == 0; }, 5000));
}

TEST_F(NotificationsDbusTest, ClicksFakedByAnotherProgramAreIgnored)
{
    auto daemon = startDaemon();
    FreedesktopNotifications notifications;
    int responses = 0;
    notifications.setResponseHandler([&responses](const NotificationResponse&) { ++responses; });
    ASSERT_TRUE(post(notifications, vocabularyRequest()));

    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("impostor"));
    ASSERT_TRUE(other.isConnected());
    QDBusMessage fake = QDBusMessage::createSignal(kPath, kService, QStringLiteral("ActionInvoked"));
    fake << 1u << QStringLiteral("default");
    ASSERT_TRUE(other.send(fake));
    // A round trip on the same connection: the fake signal has reached the bus before the real one.
    other.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                              QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
    // The genuine click sent after the fake one arrives after it on the bus.
    ASSERT_TRUE(daemon->emitSignal(kService, QStringLiteral("ActionInvoked"), QStringLiteral("us"), {1u, QStringLiteral("default")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return responses > 0; }, 5000));
    QCoreApplication::processEvents();
    EXPECT_EQ(responses, 1);
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
}

// Authorised only where a server with buttons is there; whether a server is there at all is
// followed too (a server without buttons still shows notifications), as servers come and go.
TEST_F(NotificationsDbusTest, AuthorisedOnlyWhenAServerWithButtonsIsThere)
{
    FreedesktopNotifications notifications;
    int changes = 0;
    notifications.setAuthorizationChangeHandler([&changes] { ++changes; });
    const auto becomes = [&](NotificationAuthorization status, bool server) {
        return QTest::qWaitFor(
            [&] { return notifications.authorizationStatus() == status && notifications.hasServer() == server; }, 10000);
    };
    // Each change is told; a server that is slow to answer as it starts may be seen to come and
    // go more than once, so the count only grows.
    EXPECT_TRUE(becomes(NotificationAuthorization::denied, false)) << "no server";
    EXPECT_GE(changes, 1);
    int before = changes;
    {
        auto daemon = startDaemon(QStringLiteral(R"({"capabilities": "body body-markup"})"));
        ASSERT_TRUE(post(notifications, vocabularyRequest()));
        // Its arrival is told as its name's owner changes, which may come after the notification's
        // answer on a busy bus: waited for, not read at once.
        EXPECT_TRUE(becomes(NotificationAuthorization::denied, true)) << "the server came, without buttons";
        EXPECT_GT(changes, before) << "the server came, without buttons";
        before = changes;
    }
    EXPECT_TRUE(becomes(NotificationAuthorization::denied, false)) << "the server went";
    EXPECT_GT(changes, before);
    before = changes;
    auto daemon = startDaemon();
    EXPECT_TRUE(becomes(NotificationAuthorization::authorized, true));
    EXPECT_TRUE(notifications.requestAuthorization());
    EXPECT_GT(changes, before);
}

namespace {
// A notification server of the test's own, on a connection of its own in this process, served by
// the main thread: it counts the questions about its capabilities and answers them only when told,
// as a server that is slow to answer. A caller that waited for it on the main thread would wait in
// vain.
class HeldCapabilitiesServer : public QDBusVirtualObject {
public:
    HeldCapabilitiesServer(QString connectionName, QStringList capabilities)
        : m_name(std::move(connectionName))
        , m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_name))
        , m_capabilities(std::move(capabilities))
    {
    }
    ~HeldCapabilitiesServer() override
    {
        m_bus.unregisterService(kService);
        m_bus.unregisterObject(kPath);
        QDBusConnection::disconnectFromBus(m_name);
    }
    bool start() { return m_bus.registerVirtualObject(kPath, this) && m_bus.registerService(kService); }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        if (message.member() == QLatin1String("GetCapabilities")) {
            ++questions;
            message.setDelayedReply(true);
            m_held << message;
            return true;
        }
        if (message.member() == QLatin1String("Notify"))
            return m_bus.send(message.createReply(QVariant::fromValue(++m_lastId)));
        return false;
    }
    void answer()
    {
        for (const QDBusMessage& question : std::exchange(m_held, {}))
            m_bus.send(question.createReply(QVariant::fromValue(m_capabilities)));
    }

    int questions = 0;

private:
    QString m_name;
    QDBusConnection m_bus;
    QStringList m_capabilities;
    QList<QDBusMessage> m_held;
    uint m_lastId = 0;
};
}  // namespace

// Windows ask for the status many times a second: it is what the server said when it came, asked
// once per server without waiting for it.
TEST_F(NotificationsDbusTest, CapabilitiesAreAskedOncePerServerAndNeverWaitedFor)
{
    auto server = std::make_unique<HeldCapabilitiesServer>(QStringLiteral("kiv-test-server-1"),
        QStringList{QStringLiteral("body"), QStringLiteral("actions")});
    ASSERT_TRUE(server->start());
    FreedesktopNotifications notifications;
    int changes = 0;
    notifications.setAuthorizationChangeHandler([&changes] { ++changes; });
    const auto askedOften = [&](NotificationAuthorization expected) {
        for (int i = 0; i < 13; ++i) {
            EXPECT_EQ(notifications.authorizationStatus(), expected) << "asked " << i;
            QCoreApplication::processEvents();
        }
    };
    // The server holds its answer, and only this thread could read it: nothing waits for it.
    askedOften(NotificationAuthorization::notDetermined);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->questions > 0; }, 10000));
    server->answer();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return notifications.authorizationStatus() == NotificationAuthorization::authorized; }, 10000));
    EXPECT_GE(changes, 1);
    askedOften(NotificationAuthorization::authorized);
    // A notification is answered after every question sent before it.
    ASSERT_TRUE(post(notifications, vocabularyRequest()));
    EXPECT_EQ(server->questions, 1);

    // The server goes, another comes: it is asked once, and its answer counts.
    server.reset();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return notifications.authorizationStatus() == NotificationAuthorization::denied; }, 10000));
    const int beforeNext = changes;
    auto next = std::make_unique<HeldCapabilitiesServer>(QStringLiteral("kiv-test-server-2"), QStringList{QStringLiteral("body")});
    ASSERT_TRUE(next->start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return next->questions > 0; }, 10000));
    NotificationRequest request = vocabularyRequest(QStringLiteral("while-asked"));
    QSignalSpy finished(&notifications, &FreedesktopNotifications::postFinished);
    notifications.add(request);
    QCoreApplication::processEvents();
    EXPECT_TRUE(finished.isEmpty()) << "a notification waits for the capabilities it is written for";
    next->answer();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_TRUE(finished.constFirst().at(1).toBool());
    ASSERT_TRUE(post(notifications, vocabularyRequest()));
    EXPECT_EQ(next->questions, 1);
    EXPECT_EQ(notifications.authorizationStatus(), NotificationAuthorization::denied) << "no buttons";
    EXPECT_TRUE(notifications.hasServer());
    EXPECT_GT(changes, beforeNext) << "came without buttons after one with them went";
}

TEST_F(NotificationsDbusTest, VanishedOrFailingServerCostsOneLinePerNotification)
{
    FreedesktopNotifications notifications;
    {
        TestSupport::LogCapture log;
        EXPECT_FALSE(post(notifications, vocabularyRequest(QStringLiteral("nobody-there"))));
        ASSERT_EQ(log.lines().size(), 1) << log.lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("notification nobody-there not shown")));
    }

    auto daemon = startDaemon();
    ASSERT_TRUE(daemon->addMethod(kService, QStringLiteral("Notify"), QStringLiteral("susssasa{sv}i"), QStringLiteral("u"),
                                  QStringLiteral("raise dbus.exceptions.DBusException('server full', "
                                                 "name='org.freedesktop.DBus.Error.LimitsExceeded')")));
    {
        TestSupport::LogCapture log;
        EXPECT_FALSE(post(notifications, vocabularyRequest(QStringLiteral("refused"))));
        ASSERT_EQ(log.lines().size(), 1);
        EXPECT_TRUE(log.contains(QStringLiteral("server full")));
    }
    EXPECT_EQ(notifications.openNotificationCount(), 0);
}

TEST_F(NotificationsDbusTest, ServerThatGoesAwayTakesItsNotificationsAlong)
{
    FreedesktopNotifications notifications;
    int responses = 0;
    notifications.setResponseHandler([&responses](const NotificationResponse&) { ++responses; });
    {
        auto daemon = startDaemon();
        ASSERT_TRUE(post(notifications, vocabularyRequest()));
        EXPECT_EQ(notifications.openNotificationCount(), 1);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return notifications.openNotificationCount() == 0; }, 5000));

    // A new server numbers from 1 again: its notification 1 is not our old one.
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon->emitSignal(kService, QStringLiteral("ActionInvoked"), QStringLiteral("us"), {1u, QStringLiteral("default")}));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(responses, 0);
}
