#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// The recording in progress and the pre-roll, shared between the audio thread (append) and the
// main thread (begin, finish, clearPreRoll). One mutex guards both and the capturing flag.
class CaptureBuffer {
public:
    CaptureBuffer(std::size_t maxPreRoll, std::size_t maxRecording);

    // The tap step for one converted chunk: keeps the newest maxPreRoll samples heard, and while
    // capturing appends to the recording up to maxRecording samples, then stops capturing.
    void append(const float* samples, std::size_t count);
    // The same for a chunk converted when discards() was heardAfter; dropped when the pre-roll
    // was cleared meanwhile, since it may hold sound from before the clearing.
    void append(const float* samples, std::size_t count, std::uint64_t heardAfter);

    // Opens a recording with a copy of the pre-roll and starts capturing.
    void begin();
    // Stops capturing, hands over the recording and empties the pre-roll.
    std::vector<float> finish();
    // Empties the pre-roll and counts one discard.
    void clearPreRoll();
    std::uint64_t discards() const;

    bool isCapturing() const;
    std::size_t recordedCount() const;
    std::vector<float> preRoll() const;

private:
    void appendLocked(const float* samples, std::size_t count);

    const std::size_t m_maxPreRoll;
    const std::size_t m_maxRecording;
    mutable std::mutex m_mutex;
    std::vector<float> m_recording;
    std::vector<float> m_preRoll;
    bool m_capturing = false;
    std::uint64_t m_discards = 0;
};
