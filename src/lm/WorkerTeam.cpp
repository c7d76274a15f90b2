#include "lm/WorkerTeam.h"

#include <chrono>

namespace {

// Long enough to bridge the gaps between one token's products and between tokens; a member
// idle for longer sleeps until the next job.
constexpr std::chrono::microseconds kSpin{300};
// For this long a waiting member only polls (a job is seen within a fraction of a
// microsecond); after it, it also yields now and then, so that on a busy machine the threads
// with work run. A step's hand-offs come microseconds apart.
constexpr std::chrono::microseconds kEagerSpin{50};

}  // namespace

WorkerTeam::WorkerTeam(int threads)
{
    m_shareCount = threads > 1 ? threads : 1;
    m_shares = std::make_unique<Share[]>(size_t(m_shareCount));
    for (int i = 1; i < threads; ++i)
        m_threads.emplace_back([this, i] { memberLoop(i); });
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

int WorkerTeam::takePieces(int self)
{
    int ran = 0;
    for (int k = 0; k < m_shareCount; ++k) {
        Share& share = m_shares[size_t((self + k) % m_shareCount)];
        // Past the end of a share nothing is claimed. A member late from an earlier job may
        // claim a piece of this one: it then runs this job's piece, which is as good, since the
        // job's fields were written before the shares and stay put while a piece is unfinished.
        // Reading first leaves a finished share's line where it is.
        for (uint32_t seen = share.next.load(std::memory_order_relaxed); (seen & 0xFFFF) < (seen >> 16);
             seen = share.next.load(std::memory_order_relaxed)) {
            const uint32_t v = share.next.fetch_add(1, std::memory_order_acq_rel);
            const int end = int(v >> 16), piece = int(v & 0xFFFF);
            if (piece >= end)
                break;
            const int begin = int(int64_t(m_count) * piece / m_pieces);
            const int stop = int(int64_t(m_count) * (piece + 1) / m_pieces);
            m_call(m_body, begin, stop);
            ++ran;
        }
    }
    return ran;
}

void WorkerTeam::memberLoop(int self)
{
    uint32_t seen = 0;  // the generation at construction, whenever this thread starts
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        bool eager = true;
        int polls = 0;
        while (m_generation.load(std::memory_order_acquire) == seen && !m_stopping.load(std::memory_order_relaxed)) {
            pause();
            if (!eager && polls % 16 == 0)
                std::this_thread::yield();
            if (++polls % 256 != 0)
                continue;
            const auto waited = std::chrono::steady_clock::now() - start;
            eager = waited < kEagerSpin;
            if (waited > kSpin) {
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
        // Finished pieces are counted once, after the last: one shared write per member.
        if (const int ran = takePieces(self))
            m_done.fetch_add(ran, std::memory_order_acq_rel);
    }
}

void WorkerTeam::run(int count, int pieces, Trampoline call, const void* body)
{
    m_call = call;
    m_body = body;
    m_count = count;
    m_done.store(0, std::memory_order_relaxed);
    const uint32_t generation = m_generation.load(std::memory_order_relaxed) + 1;
    m_pieces = pieces;
    for (int i = 0; i < m_shareCount; ++i) {
        const uint32_t first = uint32_t(int64_t(pieces) * i / m_shareCount);
        const uint32_t end = uint32_t(int64_t(pieces) * (i + 1) / m_shareCount);
        m_shares[size_t(i)].next.store(end << 16 | first, std::memory_order_release);
    }
    m_generation.store(generation);
    if (m_sleepers.load() > 0) {
        std::lock_guard lock(m_sleepMutex);
        m_wake.notify_all();
    }
    const int ran = takePieces(0);
    int polls = 0;
    while (m_done.load(std::memory_order_acquire) + ran < pieces) {
        pause();
        if (++polls % 1024 == 0)
            std::this_thread::yield();  // a member was preempted in its piece
    }
}
