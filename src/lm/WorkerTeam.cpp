#include "lm/WorkerTeam.h"

#include <chrono>

namespace {

// Long enough to bridge the gaps between one token's products and between tokens; a member
// idle for longer sleeps until the next job.
constexpr std::chrono::microseconds kSpin{300};

}  // namespace

WorkerTeam::WorkerTeam(int threads)
{
    for (int i = 1; i < threads; ++i)
        m_threads.emplace_back([this] { memberLoop(); });
}

WorkerTeam::~WorkerTeam()
{
    m_stopping.store(true);
    m_generation.fetch_add(1);
    {
        std::lock_guard lock(m_sleepMutex);
        m_wake.notify_all();
    }
    for (std::thread& t : m_threads)
        t.join();
}

void WorkerTeam::takePieces(uint32_t generation)
{
    uint64_t v = m_next.load(std::memory_order_acquire);
    for (;;) {
        if (uint32_t(v >> 32) != generation)
            return;
        const int pieces = int((v >> 16) & 0xFFFF), piece = int(v & 0xFFFF);
        if (piece >= pieces)
            return;
        if (!m_next.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel))
            continue;
        // The job's fields stay put while one of its pieces is unfinished, so after a claim
        // they are this job's.
        const int begin = int(int64_t(m_count) * piece / pieces);
        const int end = int(int64_t(m_count) * (piece + 1) / pieces);
        m_call(m_body, begin, end);
        m_done.fetch_add(1, std::memory_order_acq_rel);
        v = m_next.load(std::memory_order_acquire);
    }
}

void WorkerTeam::memberLoop()
{
    uint32_t seen = 0;  // the generation at construction, whenever this thread starts
    for (;;) {
        auto until = std::chrono::steady_clock::now() + kSpin;
        int polls = 0;
        while (m_generation.load(std::memory_order_acquire) == seen && !m_stopping.load(std::memory_order_relaxed)) {
            // Yielding now and then keeps a busy machine's working threads running.
            if (++polls % 64 == 0)
                std::this_thread::yield();
            if (polls % 256 == 0 && std::chrono::steady_clock::now() > until) {
                // The caller reads m_sleepers after publishing a job, so either it wakes this
                // member or the member sees the job before it sleeps.
                std::unique_lock lock(m_sleepMutex);
                m_sleepers.fetch_add(1);
                m_wake.wait(lock, [&] { return m_generation.load() != seen || m_stopping.load(); });
                m_sleepers.fetch_sub(1);
            }
        }
        seen = m_generation.load(std::memory_order_acquire);
        if (m_stopping.load())
            return;
        takePieces(seen);
    }
}

void WorkerTeam::run(int count, int pieces, Trampoline call, const void* body)
{
    m_call = call;
    m_body = body;
    m_count = count;
    m_done.store(0, std::memory_order_relaxed);
    const uint32_t generation = m_generation.load(std::memory_order_relaxed) + 1;
    m_next.store(uint64_t(generation) << 32 | uint64_t(pieces) << 16, std::memory_order_release);
    m_generation.store(generation);
    if (m_sleepers.load() > 0) {
        std::lock_guard lock(m_sleepMutex);
        m_wake.notify_all();
    }
    takePieces(generation);
    int polls = 0;
    while (m_done.load(std::memory_order_acquire) < pieces)
        if (++polls % 64 == 0)
            std::this_thread::yield();  // a member was preempted in its piece
}
