// Against python-dbusmock's NetworkManager, started by the test on the private system bus of
// tools/with-test-services.sh, through Qt's network information backend.
#include "DbusMock.h"
#include "ScopedHook.h"
#include "platform/linux/QtNetworkPathMonitor.h"
#include "system/NetworkStatus.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QTest>
#include <gtest/gtest.h>

namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kMock = QStringLiteral("org.freedesktop.DBus.Mock");

// NetworkManager's own numbers.
constexpr uint kMeteredYes = 1, kMeteredNo = 2, kMeteredGuessYes = 3, kMeteredGuessNo = 4;
// The manager's global states and connectivity levels, as passed to the template's setters below.
constexpr uint kStateDisconnected = 20, kStateConnectedGlobal = 70;
constexpr uint kConnectivityNone = 1, kConnectivityFull = 4;

class NetworkManagerDbusTest : public ::testing::Test {
protected:
    // The system bus is the private one of tools/with-test-services.sh: a mock must never claim
    // the machine's own NetworkManager name.
    static void SetUpTestSuite()
    {
        // Without the private-bus marker, s_mock stays null and SetUp fails each test with a
        // message, instead of the test claiming a name on the machine's system bus.
        if (qEnvironmentVariable("KIV_TEST_PRIVATE_SYSTEM_BUS") != QLatin1String("1"))
            return;
        // true passes --system, so the mock claims the bus this process sees as the system bus,
        // and the mock is reached through QDBusConnection::systemBus.
        s_mock = new DbusMock(QDBusConnection::systemBus(), kService, kPath, QStringLiteral("networkmanager"), true);
        // A failed start leaves s_mock set but not running, which SetUp reports through isRunning.
        if (!s_mock->start())
            return;
        // Recent NetworkManager versions carry the cost of the primary connection on the manager.
        s_mock->call(kMock, QStringLiteral("AddProperty"),
                     {kService, QStringLiteral("Metered"), QVariant::fromValue(QDBusVariant(kMeteredGuessNo))});
    }
    static void TearDownTestSuite()
    {
        // Deleting the mock runs its destructor, which stops the Python process.
        delete s_mock;
        s_mock = nullptr;
    }

    void SetUp() override
    {
        // Each test is skipped with a failure message when the suite-level setup did not produce a
        // running mock.
        ASSERT_TRUE(s_mock && s_mock->isRunning())
            << "no NetworkManager mock: run under tools/with-test-services.sh, which provides a private system bus";
    }

    static void setManagerProperty(const QString& name, uint value)
    {
        const QDBusMessage reply = s_mock->call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
                                                {kService, name, QVariant::fromValue(QDBusVariant(value))});
        // A failing ASSERT in a helper only returns from the helper, so the test itself keeps
        // running.
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
    static void setState(uint state, uint connectivity)
    {
        // Both setters are extras of the networkmanager template, called on the mock's own
        // interface.
        s_mock->call(kMock, QStringLiteral("SetConnectivity"), {connectivity});
        s_mock->call(kMock, QStringLiteral("SetGlobalConnectionState"), {state});
    }

    static inline DbusMock* s_mock = nullptr;
};

}  // namespace

TEST_F(NetworkManagerDbusTest, MeteredAndOnlineFollowNetworkManager)
{
    std::unique_ptr<NetworkPathMonitor> monitor = QtNetworkPathMonitor::create();
    auto* qtMonitor = dynamic_cast<QtNetworkPathMonitor*>(monitor.get());
    // A null cast means create returned some other NetworkPathMonitor, not the
    // NetworkManager-backed one.
    ASSERT_NE(qtMonitor, nullptr) << "the NetworkManager backend did not load";

    int retries = 0;
    const TestSupport::ScopedHook retryHandler(&NetworkStatus::setRetryHandler, [&retries] { ++retries; });
    NetworkStatus status(std::move(monitor));
    // Runs queued events twice so the monitor's first report reaches status before the state is
    // read without a wait.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(status.isMetered());
    EXPECT_TRUE(status.isOnline());
    // The suite starts the manager on a guessed not-metered cost, so at this point the network is
    // online and not metered.
    EXPECT_EQ(retries, 0) << "a good network at start retries nothing";

    setManagerProperty(QStringLiteral("Metered"), kMeteredYes);
    EXPECT_TRUE(QTest::qWaitFor([&] { return status.isMetered(); }, 10000));
    setManagerProperty(QStringLiteral("Metered"), kMeteredNo);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !status.isMetered(); }, 10000));
    // Going from metered to not metered triggers one retry.
    EXPECT_EQ(retries, 1);

    setState(kStateDisconnected, kConnectivityNone);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !status.isOnline(); }, 10000));
    setState(kStateConnectedGlobal, kConnectivityFull);
    EXPECT_TRUE(QTest::qWaitFor([&] { return status.isOnline(); }, 10000));
    // Coming back online on a network that is not metered adds the second retry.
    EXPECT_EQ(retries, 2);

    // A guessed cost counts as metered too; coming back online on it retries nothing.
    setManagerProperty(QStringLiteral("Metered"), kMeteredGuessYes);
    EXPECT_TRUE(QTest::qWaitFor([&] { return status.isMetered(); }, 10000));
    setState(kStateDisconnected, kConnectivityNone);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !status.isOnline(); }, 10000));
    setState(kStateConnectedGlobal, kConnectivityFull);
    EXPECT_TRUE(QTest::qWaitFor([&] { return status.isOnline(); }, 10000));
    EXPECT_TRUE(status.isMetered());
    // Still 2: going metered on a guess and then reconnecting on that network triggered no retry.
    EXPECT_EQ(retries, 2);
}
