#include "speech/whisper/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace {

// One token's products follow each other within microseconds; a thread that goes to sleep between
// them costs a wake-up each time. Threads first poll for this long, then block.
constexpr std::chrono::microseconds kSpin{150};

template <class Ready>
void spinUntil(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + kSpin;
    int polls = 0;
    while (!ready()) {
        if (++polls % 64 == 0) {
            if (std::chrono::steady_clock::now() > until)
                return;
            std::this_thread::yield();
        }
    }
}

}  // namespace

struct ThreadPool::Job {
    const std::function<void(int, int)>* body = nullptr;
    int count = 0;
    int pieces = 0;
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::mutex mutex;
    std::condition_variable finished;
};

ThreadPool::ThreadPool(int threads)
{
    for (int i = 1; i < threads; ++i)
        m_workers.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_workers)
        t.join();
}

void ThreadPool::runPieces(Job& job)
{
    for (;;) {
        const int piece = job.next.fetch_add(1);
        if (piece >= job.pieces)
            return;
        const int begin = int(int64_t(job.count) * piece / job.pieces);
        const int end = int(int64_t(job.count) * (piece + 1) / job.pieces);
        (*job.body)(begin, end);
        if (job.done.fetch_add(1) + 1 == job.pieces) {
            std::lock_guard lock(job.mutex);
            job.finished.notify_all();
        }
    }
}

void ThreadPool::workerLoop()
{
    for (;;) {
        spinUntil([this] { return m_queued.load(std::memory_order_acquire) > 0; });
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            job = m_queue.front();
            // Leave the job queued while it has unclaimed pieces so other workers can join in.
            if (job->next.load() >= job->pieces - 1) {
                m_queue.pop_front();
                m_queued.store(int(m_queue.size()), std::memory_order_release);
            }
        }
        runPieces(*job);
    }
}

void ThreadPool::parallelFor(int count, int parts, const std::function<void(int, int)>& body)
{
    if (count <= 0)
        return;
    parts = std::clamp(parts, 1, count);
    if (parts == 1 || m_workers.empty()) {
        body(0, count);
        return;
    }
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->count = count;
    job->pieces = parts;
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(job);
        m_queued.store(int(m_queue.size()), std::memory_order_release);
    }
    m_wake.notify_all();
    runPieces(*job);
    spinUntil([&] { return job->done.load(std::memory_order_acquire) == job->pieces; });
    {
        std::unique_lock lock(job->mutex);
        job->finished.wait(lock, [&] { return job->done.load() == job->pieces; });
    }
    // Drop it from the queue if no worker got round to it.
    std::lock_guard lock(m_mutex);
    m_queue.erase(std::remove(m_queue.begin(), m_queue.end(), job), m_queue.end());
    m_queued.store(int(m_queue.size()), std::memory_order_release);
}
