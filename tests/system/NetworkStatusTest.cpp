/*
 * Tests NetworkStatus against a FakeNetworkPathMonitor whose report calls play the monitor's path
 * updates. A report is applied only when the event loop runs, so each test calls processEvents
 * before checking flags, signals or the retry count. The fixture counts retry-handler calls and
 * keeps a raw pointer to the fake that make() hands over, valid while the owning status lives. The
 * shared-instance tests install a monitor factory through ScopedHook, so the shared status is
 * built on a fake whose pointer the test receives.
 */
#include "FakeNetworkPathMonitor.h"
#include "ScopedHook.h"
#include "system/NetworkStatus.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

#include <thread>

namespace {

// One monitor report: the metered flag, then the online flag.
struct Update {
    bool metered;
    bool online;
};

class NetworkStatusTest : public ::testing::Test {
protected:
    std::unique_ptr<NetworkStatus> make()
    {
        // Ownership moves into the status, and fake stays pointed at the monitor for report calls.
        auto monitor = std::make_unique<FakeNetworkPathMonitor>();
        fake = monitor.get();
        return std::make_unique<NetworkStatus>(std::move(monitor));
    }

    // Fake monitors for the shared instance; `made` is the last one made.
    static NetworkStatus::MonitorFactory fakeMonitors(FakeNetworkPathMonitor*& made)
    {
        // The lambda captures made by reference, so the caller's pointer must outlive every call
        // of the factory.
        return [&made] {
            auto created = std::make_unique<FakeNetworkPathMonitor>();
            made = created.get();
            return created;
        };
    }

    // Counts calls of the handler installed below; the hook lives as long as the fixture.
    int retries = 0;
    const TestSupport::ScopedHook<std::function<void()>> retryHandler{
        &NetworkStatus::setRetryHandler, [this] { ++retries; }};
    FakeNetworkPathMonitor* fake = nullptr;
};

}  // namespace

TEST_F(NetworkStatusTest, RetriesOnceWhenTheNetworkTurnsGood)
{
    struct Case {
        const char* name;
        QList<Update> updates;
        int retries;
        bool metered;
        bool online;
    };
    // A retry comes each time the path turns good (online and not metered) after being bad. None
    // comes for a first report that is already good, or for a repeated good report. Example: "two
    // bad spells" goes offline, good, metered, good, which gives 2.
    const QList<Case> cases = {
        {"started on a good path", {{false, true}}, 0, false, true},
        {"low data mode, then good", {{true, true}, {false, true}}, 1, false, true},
        {"offline, then back", {{false, true}, {false, false}, {false, true}}, 1, false, true},
        {"expensive and unsatisfied, then good", {{true, false}, {false, true}}, 1, false, true},
        {"the same good path twice", {{true, true}, {false, true}, {false, true}}, 1, false, true},
        {"back online but still metered", {{true, true}, {true, false}, {true, true}}, 0, true, true},
        {"two bad spells", {{false, false}, {false, true}, {true, true}, {false, true}}, 2, false, true},
        {"ends offline", {{true, true}, {false, false}}, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        retries = 0;
        auto status = make();
        EXPECT_EQ(fake->starts, 1);
        // Before any report the status assumes an unmetered, online network.
        EXPECT_FALSE(status->isMetered());
        EXPECT_TRUE(status->isOnline());
        for (const Update& update : c.updates)
            fake->report(update.metered, update.online);
        // Every report is still queued at this point.
        EXPECT_EQ(retries, 0) << "updates are applied from the event loop, not inside the monitor's call";
        QCoreApplication::processEvents();
        EXPECT_EQ(retries, c.retries);
        EXPECT_EQ(status->isMetered(), c.metered);
        EXPECT_EQ(status->isOnline(), c.online);
    }
}

TEST_F(NetworkStatusTest, FlagsNotifyOnlyOnChange)
{
    auto status = make();
    QSignalSpy metered(status.get(), &NetworkStatus::isMeteredChanged);
    QSignalSpy online(status.get(), &NetworkStatus::isOnlineChanged);
    // The first report equals the initial guess and emits nothing. The repeat emits nothing
    // either, so each flag changes once, and online ends false.
    fake->report(false, true);
    fake->report(true, true);
    fake->report(true, true);
    fake->report(true, false);
    QCoreApplication::processEvents();
    EXPECT_EQ(metered.count(), 1);
    ASSERT_EQ(online.count(), 1);
    EXPECT_FALSE(online.at(0).at(0).toBool());
}

TEST_F(NetworkStatusTest, UpdatesFromTheMonitorThreadLandOnTheMainThread)
{
    auto status = make();
    QThread* seenOn = nullptr;
    // The DirectConnection slot runs in the emitting thread and records which one it is.
    QObject::connect(status.get(), &NetworkStatus::isMeteredChanged, status.get(),
                     [&](bool) { seenOn = QThread::currentThread(); }, Qt::DirectConnection);
    std::thread monitorThread([this] { fake->report(true, true); });
    monitorThread.join();
    // Posted from the other thread, so nothing is applied until the main event loop runs.
    EXPECT_FALSE(status->isMetered());
    QCoreApplication::processEvents();
    EXPECT_TRUE(status->isMetered());
    EXPECT_EQ(seenOn, QCoreApplication::instance()->thread());
}

TEST_F(NetworkStatusTest, UpdateAfterTheInstanceIsGoneIsDropped)
{
    auto status = make();
    fake->report(true, true);
    fake->report(false, true);
    // Destroyed before its queued updates run: they must not reach the retry handler.
    status.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(retries, 0);
}

TEST_F(NetworkStatusTest, SharedInstanceGatesModelDownloads)
{
    FakeNetworkPathMonitor* monitor = nullptr;
    const TestSupport::ScopedHook factory(&NetworkStatus::setMonitorFactory, fakeMonitors(monitor));
    // Downloads are allowed before the shared instance exists.
    EXPECT_TRUE(NetworkStatus::allowsDownloads());
    NetworkStatus& shared = NetworkStatus::shared();
    // Repeated calls return the same object, and its monitor was started once.
    EXPECT_EQ(&shared, &NetworkStatus::shared());
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->starts, 1);

    const QList<std::pair<Update, bool>> steps = {
        {{true, true}, false}, {{false, false}, false}, {{false, true}, true}, {{true, false}, false}};
    for (const auto& [update, allowed] : steps) {
        monitor->report(update.metered, update.online);
        QCoreApplication::processEvents();
        EXPECT_EQ(NetworkStatus::allowsDownloads(), allowed) << update.metered << update.online;
    }
    monitor->report(false, true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(NetworkStatus::allowsDownloads());
}

// The shared instance is made from the monitor factory installed at the time; another factory
// starts afresh, so nothing of a status made before (its monitor, its last verdict) stays on.
TEST_F(NetworkStatusTest, TheSharedInstanceGoesWithTheMonitorFactoryItWasMadeFrom)
{
    FakeNetworkPathMonitor* first = nullptr;
    {
        const TestSupport::ScopedHook factory(&NetworkStatus::setMonitorFactory, fakeMonitors(first));
        NetworkStatus::shared();
        ASSERT_NE(first, nullptr);
        first->report(true, true);
        QCoreApplication::processEvents();
        ASSERT_FALSE(NetworkStatus::allowsDownloads());
    }
    // Once the factory hook is gone, the old metered verdict must no longer apply.
    EXPECT_TRUE(NetworkStatus::allowsDownloads()) << "a metered verdict outlived its status";

    FakeNetworkPathMonitor* second = nullptr;
    const TestSupport::ScopedHook factory(&NetworkStatus::setMonitorFactory, fakeMonitors(second));
    NetworkStatus& shared = NetworkStatus::shared();
    // A new factory must produce a new status: its monitor is started once, and it is not yet
    // known.
    ASSERT_NE(second, nullptr) << "the status made before was kept";
    EXPECT_EQ(second->starts, 1);
    EXPECT_FALSE(shared.isKnown());
    second->report(false, false);
    QCoreApplication::processEvents();
    EXPECT_TRUE(shared.isKnown());
    EXPECT_FALSE(NetworkStatus::allowsDownloads());
}

// Until the monitor's first report the flags are only the initial guess: whoever must not act on
// a guess waits for it to be known.
TEST_F(NetworkStatusTest, TheNetworkIsKnownFromTheFirstReportOn)
{
    auto status = make();
    // The future finishes with the first applied report.
    const QFuture<void> known = status->whenKnown();
    QCoreApplication::processEvents();
    EXPECT_FALSE(status->isKnown());
    EXPECT_FALSE(known.isFinished());

    fake->report(true, true);
    // Reported but not yet applied.
    EXPECT_FALSE(status->isKnown());  // applied as its own task on the main thread
    QCoreApplication::processEvents();
    EXPECT_TRUE(status->isKnown());
    EXPECT_TRUE(known.isFinished());
    EXPECT_TRUE(status->isMetered());
    // A future asked for after the first report is already finished.
    EXPECT_TRUE(status->whenKnown().isFinished());

    fake->report(false, true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(status->isKnown());
    // The later good report after the metered first one gives one retry.
    EXPECT_EQ(retries, 1);
}

TEST(NullNetworkPathMonitor, LeavesTheNetworkGoodAndKnown)
{
    // With the null monitor the status keeps the default flags and is known after one pass of the
    // event loop.
    NetworkStatus status(std::make_unique<NullNetworkPathMonitor>());
    QCoreApplication::processEvents();
    EXPECT_FALSE(status.isMetered());
    EXPECT_TRUE(status.isOnline());
    // Nothing waiting for the network's first state waits for ever.
    EXPECT_TRUE(status.isKnown());
    EXPECT_TRUE(status.whenKnown().isFinished());
}
