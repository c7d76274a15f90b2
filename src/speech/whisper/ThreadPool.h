#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A fixed set of worker threads for splitting one large product into parts. The calling thread
// works on its own job too, so a caller that is itself a pool worker elsewhere cannot deadlock,
// and several callers may share the pool at once.
class ThreadPool {
public:
    // threads counts the caller: 1 runs everything on the caller.
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return int(m_workers.size()) + 1; }

    // Calls body(begin, end) over [0, count) in about `parts` contiguous pieces and waits for all.
    void parallelFor(int count, int parts, const std::function<void(int, int)>& body);

private:
    struct Job;
    void workerLoop();
    static void runPieces(Job& job);

    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_queue;
    bool m_stopping = false;
    std::atomic<int> m_queued{0};  // m_queue's size, readable without the lock
};
