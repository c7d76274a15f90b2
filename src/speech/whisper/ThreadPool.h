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
    static void runPiece(Job& job, int piece);
    static void runPieces(Job& job);
    // The queue is guarded by a spin lock: it is held for a few instructions, and a sleeping
    // mutex would put every worker through the kernel when they all reach for a new job at once.
    void lockQueue();
    void unlockQueue() { m_queueLock.clear(std::memory_order_release); }

    std::vector<std::thread> m_workers;
    std::atomic_flag m_queueLock = ATOMIC_FLAG_INIT;
    std::deque<std::shared_ptr<Job>> m_queue;
    std::atomic<int> m_queued{0};  // m_queue's size, readable without the lock
    // Workers that gave up polling wait here; m_sleepers counts them so a caller only goes
    // through the kernel to wake someone who is actually asleep.
    std::mutex m_sleepMutex;
    std::condition_variable m_wake;
    std::atomic<int> m_sleepers{0};
    std::atomic<bool> m_stopping{false};
};
