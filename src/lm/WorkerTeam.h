#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A fixed team of threads for one model's products. A token's step hands work to the team a
// hundred times or more within milliseconds, so a hand-off must cost about a microsecond: members
// poll for the next piece of work for a while before they sleep, and one call splits all of a
// product's rows among the members at once instead of queueing small jobs. Each thread starts on
// its own share of the pieces, so a hand-off moves few cache lines between processors.
class WorkerTeam {
public:
    // threads counts the caller: 1 runs everything on the caller.
    explicit WorkerTeam(int threads);
    ~WorkerTeam();
    WorkerTeam(const WorkerTeam&) = delete;
    WorkerTeam& operator=(const WorkerTeam&) = delete;

    int size() const { return int(m_threads.size()) + 1; }

    // Tells the processor this thread is polling (one per processor family, beside the
    // kernels); lets the other thread of the core run and saves power while it waits.
    static void pause();

    // Calls body(begin, end) over [0, count) in `pieces` contiguous pieces (at most count) that
    // the members take in turn, and returns when all are done. Not reentrant: one caller at a
    // time, and a body never calls back into the team.
    template <class Body>
    void parallelFor(int count, int pieces, const Body& body)
    {
        if (count <= 0)
            return;
        if (pieces > count)
            pieces = count;
        if (pieces > kMaxPieces)
            pieces = kMaxPieces;
        if (pieces <= 1 || m_threads.empty()) {
            body(0, count);
            return;
        }
        run(count, pieces, &callBody<Body>, &body);
    }

private:
    // Leaves the piece counter room for the claims that come after the last piece.
    static constexpr int kMaxPieces = 0x7FFF;
    using Trampoline = void (*)(const void* body, int begin, int end);
    template <class Body>
    static void callBody(const void* body, int begin, int end)
    {
        (*static_cast<const Body*>(body))(begin, end);
    }
    void run(int count, int pieces, Trampoline call, const void* body);
    // Runs pieces of the current job, its own share first, then any others left unclaimed;
    // returns how many it ran.
    int takePieces(int self);
    void memberLoop(int self);

    std::vector<std::thread> m_threads;
    // The current job; written by the caller before it bumps m_generation.
    Trampoline m_call = nullptr;
    const void* m_body = nullptr;
    int m_count = 0;
    int m_pieces = 0;
    alignas(64) std::atomic<uint32_t> m_generation{0};
    // Each thread's share of the job's pieces: the end of its range (bits 16-31) and its next
    // unclaimed piece (0-15). Claims in a thread's own share touch no other thread's cache
    // line; a thread that has run out takes from the others' shares.
    struct alignas(64) Share {
        std::atomic<uint32_t> next{0};
    };
    std::unique_ptr<Share[]> m_shares;
    int m_shareCount = 0;
    alignas(64) std::atomic<int> m_done{0};  // pieces finished, counted once per thread and job
    alignas(64) std::atomic<int> m_sleepers{0};
    std::mutex m_sleepMutex;
    std::condition_variable m_wake;
    std::atomic<bool> m_stopping{false};
};
