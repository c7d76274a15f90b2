#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// Ends the test binary when one test runs past a limit, naming that test: a test that waits for
// good would otherwise hold the whole binary until the outer time limit, which names only the
// binary. Before it aborts it prints what the process and its children are blocked in.
class TestWatchdog : public ::testing::EmptyTestEventListener {
public:
    explicit TestWatchdog(std::chrono::seconds limit);
    ~TestWatchdog() override;
    TestWatchdog(const TestWatchdog&) = delete;
    TestWatchdog& operator=(const TestWatchdog&) = delete;

    // The limit from KIV_TEST_WATCHDOG_SECONDS (0 turns the watchdog off), else `fallback`.
    static std::chrono::seconds limitFromEnvironment(std::chrono::seconds fallback);

    void OnTestStart(const ::testing::TestInfo& test) override;
    void OnTestEnd(const ::testing::TestInfo& test) override;

private:
    void watch();
    [[noreturn]] void bite(const std::string& name);

    const std::chrono::seconds m_limit;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_test;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_armed = false;
    bool m_quit = false;
    std::thread m_thread;
};
