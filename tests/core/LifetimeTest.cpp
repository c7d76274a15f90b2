#include "TaskOutcome.h"
#include "core/Lifetime.h"

#include <QPromise>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

// An object whose coroutine writes into itself once the awaited work is done.
class Tally : public QObject {
public:
    QCoro::Task<> add(QFuture<int> amount) { total += co_await guarded(this, std::move(amount)); }
    QCoro::Task<> addTask(QCoro::Task<int> amount) { total += co_await guarded(this, std::move(amount)); }
    int total = 0;
};

QCoro::Task<int> failing(QFuture<int> gate)
{
    co_await gate;
    throw std::runtime_error("work failed");
}

struct Pending {
    QPromise<int> promise;
    Pending() { promise.start(); }
    void finish(int value)
    {
        promise.addResult(value);
        promise.finish();
    }
};

TEST(Lifetime, ResumesIntoALiveOwnerWithTheResult)
{
    Tally tally;
    Pending first, second;
    auto a = tally.add(first.promise.future());
    auto b = tally.addTask([](QFuture<int> f) -> QCoro::Task<int> { co_return co_await f + 1; }(second.promise.future()));
    first.finish(2);
    second.finish(4);
    QCoro::waitFor(a);
    QCoro::waitFor(b);
    EXPECT_EQ(tally.total, 7);
}

// The owner dies while its coroutine waits: the coroutine must unwind without writing into the
// freed object (a sanitizer build reports the write), and whoever awaits it learns why.
TEST(Lifetime, DoesNotResumeIntoADestroyedOwner)
{
    for (const bool viaTask : {false, true}) {
        SCOPED_TRACE(viaTask ? "task" : "future");
        auto tally = std::make_unique<Tally>();
        Pending pending;
        auto task = viaTask ? tally->addTask([](QFuture<int> f) -> QCoro::Task<int> { co_return co_await f; }(
                                  pending.promise.future()))
                            : tally->add(pending.promise.future());
        tally.reset();
        pending.finish(3);
        ASSERT_TRUE(QTest::qWaitFor([&] { return task.isReady(); }, 10000));
        EXPECT_TRUE(endedWith<OwnerDestroyed>(task));
    }
}

TEST(Lifetime, PassesTheWorksOwnFailureThrough)
{
    Tally tally;
    Pending pending;
    auto task = tally.addTask(failing(pending.promise.future()));
    pending.finish(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return task.isReady(); }, 10000));
    EXPECT_TRUE(endedWith<std::runtime_error>(task));
    EXPECT_EQ(tally.total, 0);
}

}  // namespace
