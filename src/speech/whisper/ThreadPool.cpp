#include "speech/whisper/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace {

// One token's products follow each other within microseconds; a thread that goes to sleep between
// them costs a wake-up each time. Threads first poll for this long, then block. Polling reads an
// atomic only: a yield per poll is a system call, dear on a virtual machine.
constexpr std::chrono::microseconds kSpin{200};

template <class Ready>
bool spinUntil(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + kSpin;
    int polls = 0;
    while (!ready()) {
        if (++polls % 256 == 0 && std::chrono::steady_clock::now() > until)
            return false;
    }
    return true;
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
    std::atomic<bool> callerSleeping{false};
};

ThreadPool::ThreadPool(int threads)
{
    for (int i = 1; i < threads; ++i)
        m_workers.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard lock(m_sleepMutex);
        m_stopping.store(true);
    }
    m_wake.notify_all();
    for (std::thread& t : m_workers)
        t.join();
}

void ThreadPool::lockQueue()
{
    while (m_queueLock.test_and_set(std::memory_order_acquire)) {
        while (m_queueLock.test(std::memory_order_relaxed)) {
        }
    }
}

void ThreadPool::runPiece(Job& job, int piece)
{
    const int begin = int(int64_t(job.count) * piece / job.pieces);
    const int end = int(int64_t(job.count) * (piece + 1) / job.pieces);
    (*job.body)(begin, end);
    if (job.done.fetch_add(1) + 1 == job.pieces && job.callerSleeping.load()) {
        std::lock_guard lock(job.mutex);
        job.finished.notify_all();
    }
}

void ThreadPool::runPieces(Job& job)
{
    for (;;) {
        const int piece = job.next.fetch_add(1);
        if (piece >= job.pieces)
            return;
        runPiece(job, piece);
    }
}

void ThreadPool::workerLoop()
{
    for (;;) {
        if (!spinUntil([this] { return m_queued.load(std::memory_order_acquire) > 0 || m_stopping.load(); })) {
            std::unique_lock lock(m_sleepMutex);
            m_sleepers.fetch_add(1);
            // Checked after counting ourselves asleep: a caller that queued before this saw no
            // sleeper, and one that queues after will see us and notify under the same mutex.
            m_wake.wait(lock, [this] { return m_stopping.load() || m_queued.load() > 0; });
            m_sleepers.fetch_sub(1);
        }
        if (m_stopping.load())
            return;
        std::shared_ptr<Job> job;
        lockQueue();
        if (!m_queue.empty()) {
            job = m_queue.front();
            // Leave the job queued while it has unclaimed pieces so other workers can join in.
            if (job->next.load() >= job->pieces - 1) {
                m_queue.pop_front();
                m_queued.store(int(m_queue.size()), std::memory_order_release);
            }
        }
        unlockQueue();
        if (job)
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
    // The caller keeps the first piece: polling workers would otherwise take every piece before
    // the caller gets back from queueing, and one of them would run two while the caller waits.
    job->next.store(1);
    lockQueue();
    m_queue.push_back(job);
    m_queued.store(int(m_queue.size()), std::memory_order_seq_cst);
    unlockQueue();
    if (m_sleepers.load() > 0) {
        std::lock_guard lock(m_sleepMutex);
        m_wake.notify_all();
    }
    runPiece(*job, 0);
    runPieces(*job);
    if (!spinUntil([&] { return job->done.load(std::memory_order_acquire) == job->pieces; })) {
        std::unique_lock lock(job->mutex);
        job->callerSleeping.store(true);
        job->finished.wait(lock, [&] { return job->done.load() == job->pieces; });
    }
    // Drop it from the queue if no worker got round to it.
    lockQueue();
    m_queue.erase(std::remove(m_queue.begin(), m_queue.end(), job), m_queue.end());
    m_queued.store(int(m_queue.size()), std::memory_order_release);
    unlockQueue();
}
