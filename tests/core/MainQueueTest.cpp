/*
 * Checks QtMainQueue: work passed to schedule runs later on the Qt event loop, in the order it was
 * scheduled. Cancel drops pending work and ignores spent or zero tokens, delayed work waits on the
 * queue's own clock, and a destroyed queue's pending work never runs.
 */
#include "core/MainQueue.h"

#include <QTest>
#include <gtest/gtest.h>

namespace {

TEST(QtMainQueueTest, RunsWorkOnALaterTurnInOrderAndHonoursCancel)
{
    QtMainQueue queue;
    QStringList ran;
    queue.schedule(0, [&] { ran << "first"; });
    const MainQueue::Token cancelled = queue.schedule(0, [&] { ran << "cancelled"; });
    queue.schedule(0, [&] {
        ran << "second";
        // Work scheduled by work runs on a later turn still.
        queue.schedule(0, [&] { ran << "nested"; });
    });
    queue.cancel(cancelled);
    queue.cancel(cancelled);  // spent tokens are ignored
    queue.cancel(0);
    EXPECT_TRUE(ran.isEmpty()) << "nothing runs inside schedule()";
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 3; }, 5000));
    EXPECT_EQ(ran, (QStringList{"first", "second", "nested"}));
}

TEST(QtMainQueueTest, ClockIsMonotonicAndDelayedWorkWaitsForIt)
{
    QtMainQueue queue;
    const double start = queue.now();
    double ranAt = -1;
    queue.schedule(0.05, [&] { ranAt = queue.now(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ranAt >= 0; }, 5000));
    // A 2 ms tolerance allows for timer rounding: work delayed 0.05 s must not run before 48 ms.
    EXPECT_GE(ranAt - start, 0.05 - 0.002);
}

TEST(QtMainQueueTest, WorkOfADestroyedQueueNeverRuns)
{
    bool ran = false;
    {
        QtMainQueue queue;
        queue.schedule(0, [&] { ran = true; });
    }
    // Two passes of the event loop give any posted work the chance to run.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

}  // namespace
