// The pool hands every index of a job to exactly one piece, including when several callers share it
// and when its workers have gone to sleep between jobs.
#include "speech/whisper/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Runs `jobs` jobs of varying sizes and part counts; returns the number of indices not visited
// exactly once.
int coverageErrors(ThreadPool& pool, int jobs, int seed)
{
    int errors = 0;
    for (int j = 0; j < jobs; ++j) {
        const int count = 1 + (j * 37 + seed) % 300;
        const int parts = 1 + (j * 11 + seed) % 12;  // sometimes more parts than threads or indices
        std::vector<std::atomic<int>> visits(static_cast<size_t>(count));
        pool.parallelFor(count, parts, [&](int begin, int end) {
            for (int i = begin; i < end; ++i)
                visits[size_t(i)].fetch_add(1);
        });
        for (const std::atomic<int>& v : visits)
            errors += v.load() != 1;
    }
    return errors;
}

}  // namespace

TEST(ThreadPool, EveryIndexRunsOnceWithSeveralCallersAtOnce)
{
    ThreadPool pool(4);
    std::atomic<int> errors{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&, c] { errors += coverageErrors(pool, 400, c); });
    errors += coverageErrors(pool, 400, 7);
    for (std::thread& t : callers)
        t.join();
    EXPECT_EQ(errors.load(), 0);
}

TEST(ThreadPool, NestedCallsFromInsideAPieceComplete)
{
    // A piece that itself splits work must not wait on workers that are all busy with the outer job.
    ThreadPool pool(3);
    std::atomic<long> sum{0};
    pool.parallelFor(6, 6, [&](int b0, int b1) {
        for (int b = b0; b < b1; ++b)
            pool.parallelFor(100, 3, [&](int i0, int i1) {
                for (int i = i0; i < i1; ++i)
                    sum += i;
            });
    });
    EXPECT_EQ(sum.load(), 6L * 4950);
}

TEST(ThreadPool, WorkersThatFellAsleepAreWokenForTheNextJob)
{
    ThreadPool pool(4);
    EXPECT_EQ(coverageErrors(pool, 20, 1), 0);
    // Long enough past the polling window that the workers block; what is checked is only that
    // the next jobs still complete on every index, not any timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(coverageErrors(pool, 20, 2), 0);
}
