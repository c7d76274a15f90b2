#include "lm/WorkerTeam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

// Every index of every job runs exactly once, whatever the split, over many jobs in a row (a
// member that is late for one job must not run a piece of the next with the old body).
TEST(WorkerTeam, RunsEachIndexOnceAcrossManyJobs)
{
    for (int threads : {1, 2, 4, 7}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        WorkerTeam team(threads);
        EXPECT_EQ(team.size(), threads);
        std::mt19937 rng{static_cast<unsigned>(threads)};
        std::vector<std::atomic<int>> hits(3000);
        for (int job = 0; job < 2000; ++job) {
            const int count = int(rng() % 3000), pieces = int(rng() % 40);
            for (int i = 0; i < count; ++i)
                hits[size_t(i)].store(0, std::memory_order_relaxed);
            std::atomic<int> calls{0};
            team.parallelFor(count, pieces, [&](int begin, int end) {
                ASSERT_LE(0, begin);
                ASSERT_LT(begin, end);
                ASSERT_LE(end, count);
                calls.fetch_add(1);
                for (int i = begin; i < end; ++i)
                    hits[size_t(i)].fetch_add(1, std::memory_order_relaxed);
            });
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(hits[size_t(i)].load(), 1) << "job " << job << " index " << i;
            if (count > 0) {
                EXPECT_EQ(calls.load(), std::clamp(std::max(pieces, 1), 1, threads == 1 ? 1 : count));
            }
        }
    }
}

// The work is shared: with members free, more than one thread runs the pieces.
TEST(WorkerTeam, SharesTheWorkAmongItsMembers)
{
    WorkerTeam team(4);
    std::atomic<int> waiting{0};
    std::vector<std::thread::id> ran(8);
    // Each piece waits (without a clock) until every piece has started: only possible when
    // the pieces run at the same time on different threads.
    team.parallelFor(4, 4, [&](int begin, int) {
        ran[size_t(begin)] = std::this_thread::get_id();
        waiting.fetch_add(1);
        while (waiting.load() < 4)
            std::this_thread::yield();
    });
    std::sort(ran.begin(), ran.begin() + 4);
    EXPECT_EQ(std::unique(ran.begin(), ran.begin() + 4) - ran.begin(), 4);
}
