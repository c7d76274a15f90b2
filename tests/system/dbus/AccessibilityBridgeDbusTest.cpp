// Kiv's switch for Qt's accessibility bridge, with the accessibility bus of
// tools/with-test-services.sh on the session bus.
#include "platform/linux/AccessibilityBridge.h"

#include <QDBusConnection>
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <optional>

namespace {
constexpr char alwaysOn[] = "QT_LINUX_ACCESSIBILITY_ALWAYS_ON";

// A session bus of its own that can start no service at all: a desktop without the accessibility bus.
class BareBus {
public:
    BareBus()
    {
        // The system's session bus, activating nothing.
        QFile system(QStringLiteral("/usr/share/dbus-1/session.conf"));
        QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
        if (!system.open(QIODevice::ReadOnly) || !config.open(QIODevice::WriteOnly))
            return;
        QString text = QString::fromUtf8(system.readAll());
        text.replace(QRegularExpression(QStringLiteral("<standard_session_servicedirs */>")),
            QStringLiteral("<servicedir>%1</servicedir>").arg(m_dir.path()));
        text.replace(QRegularExpression(QStringLiteral("<listen>[^<]*</listen>")),
            QStringLiteral("<listen>unix:dir=%1</listen>").arg(m_dir.path()));
        config.write(text.toUtf8());
        config.close();
        m_daemon.start(QStringLiteral("dbus-daemon"),
            {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--print-address"), QStringLiteral("--nofork")});
        if (!m_daemon.waitForStarted(10000))
            return;
        while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(10000)) {
        }
        m_bus.emplace(QDBusConnection::connectToBus(QString::fromUtf8(m_daemon.readLine().trimmed()), QStringLiteral("bare")));
    }
    ~BareBus()
    {
        m_bus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("bare"));
        m_daemon.terminate();
        m_daemon.waitForFinished(5000);
    }
    std::optional<QDBusConnection> connection() const
    {
        return m_bus && m_bus->isConnected() ? m_bus : std::nullopt;
    }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    std::optional<QDBusConnection> m_bus;
};
}  // namespace

// Qt's bridge gets the switch as it starts; the programs Kiv starts afterwards do not inherit it,
// and a value the user gave stays as it was.
TEST(AccessibilityBridge, TheSwitchIsOnAsQtStartsAndLeftAsTheUserSetIt)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected() && bus.interface()->isServiceRegistered(QStringLiteral("org.a11y.Bus")))
        << "no accessibility bus: run under tools/with-test-services.sh";
    const std::optional<QByteArray> before =
        qEnvironmentVariableIsSet(alwaysOn) ? std::optional(qgetenv(alwaysOn)) : std::nullopt;
    const std::optional<QByteArray> cases[] = {std::nullopt, QByteArray("0"), QByteArray("1")};
    for (const std::optional<QByteArray>& user : cases) {
        SCOPED_TRACE(user ? user->constData() : "unset");
        if (user)
            qputenv(alwaysOn, *user);
        else
            qunsetenv(alwaysOn);
        AccessibilityBridge::keepWindowsOnBus();
        EXPECT_EQ(qgetenv(alwaysOn), user.value_or("1"));
        AccessibilityBridge::applicationStarted();
        EXPECT_EQ(qEnvironmentVariableIsSet(alwaysOn), user.has_value());
        EXPECT_EQ(qgetenv(alwaysOn), user.value_or(QByteArray()));
    }
    if (before)
        qputenv(alwaysOn, *before);
    else
        qunsetenv(alwaysOn);
}

// A desktop whose session bus cannot start the accessibility bus: the switch does not stay in the
// environment for the rest of Kiv's life, where every program it starts (the keeper too) would
// inherit it.
TEST(AccessibilityBridge, TheSwitchGoesWhenTheAccessibilityBusCannotCome)
{
    BareBus bare;
    const std::optional<QDBusConnection> bus = bare.connection();
    ASSERT_TRUE(bus) << "no private bus";
    ASSERT_FALSE(bus->interface()->isServiceRegistered(QStringLiteral("org.a11y.Bus")));
    const std::optional<QByteArray> before =
        qEnvironmentVariableIsSet(alwaysOn) ? std::optional(qgetenv(alwaysOn)) : std::nullopt;
    qunsetenv(alwaysOn);
    AccessibilityBridge::keepWindowsOnBus();
    ASSERT_EQ(qgetenv(alwaysOn), "1");
    AccessibilityBridge::applicationStarted(*bus);
    EXPECT_TRUE(QTest::qWaitFor([] { return !qEnvironmentVariableIsSet(alwaysOn); }, 30000));
    // Nothing of it holds the bus when the bus goes.
    EXPECT_TRUE(QTest::qWaitFor([] {
        for (const QDBusServiceWatcher* watcher : qApp->findChildren<QDBusServiceWatcher*>())
            if (watcher->connection().name() == QLatin1String("bare"))
                return false;
        return true;
    }, 10000));
    if (before)
        qputenv(alwaysOn, *before);
    else
        qunsetenv(alwaysOn);
}
