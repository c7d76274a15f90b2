/*
 * Keeps a rolling pre-roll of the latest samples and, between begin() and finish(), a capped
 * recording. One mutex guards both, because the audio thread appends while the main thread reads
 * and resets. begin() opens the recording with the pre-roll. clearPreRoll() empties the pre-roll
 * and counts the discard, and the three-argument append drops blocks tagged with an older count.
 */
#include "system/CaptureBuffer.h"

#include <algorithm>

CaptureBuffer::CaptureBuffer(std::size_t maxPreRoll, std::size_t maxRecording)
    : m_maxPreRoll(maxPreRoll)
    , m_maxRecording(maxRecording)
{
    // The extra 1024 leaves room for the overshoot of an appended block before it is trimmed.
    m_preRoll.reserve(maxPreRoll + 1024);
}

void CaptureBuffer::append(const float* samples, std::size_t count)
{
    std::lock_guard lock(m_mutex);
    appendLocked(samples, count);
}

void CaptureBuffer::append(const float* samples, std::size_t count, std::uint64_t heardAfter)
{
    std::lock_guard lock(m_mutex);
    if (heardAfter == m_discards)
        appendLocked(samples, count);
}

void CaptureBuffer::appendLocked(const float* samples, std::size_t count)
{
    if (count == 0)
        return;
    m_preRoll.insert(m_preRoll.end(), samples, samples + count);
    // Only the newest m_maxPreRoll samples stay: with 4800 kept and 1000 appended to a full
    // pre-roll, the oldest 1000 are erased.
    if (m_preRoll.size() > m_maxPreRoll)
        m_preRoll.erase(m_preRoll.begin(), m_preRoll.end() - std::ptrdiff_t(m_maxPreRoll));
    if (!m_capturing)
        return;
    // Samples past the cap are dropped and capturing stops. With 100 samples of room and a
    // 300-sample block, 100 are kept and the rest are lost.
    const std::size_t recorded = m_recording.size();
    if (recorded >= m_maxRecording) {
        m_capturing = false;
        return;
    }
    const std::size_t room = m_maxRecording - recorded;
    if (count > room) {
        m_recording.insert(m_recording.end(), samples, samples + room);
        m_capturing = false;
        return;
    }
    m_recording.insert(m_recording.end(), samples, samples + count);
}

void CaptureBuffer::begin()
{
    std::lock_guard lock(m_mutex);
    // Room for a typical dictation up front, so the audio thread rarely reallocates under the lock.
    m_recording.clear();
    m_recording.reserve(std::max(m_maxRecording / 3, m_preRoll.size()));
    m_recording.assign(m_preRoll.begin(), m_preRoll.end());
    m_capturing = true;
}

std::vector<float> CaptureBuffer::finish()
{
    std::lock_guard lock(m_mutex);
    m_capturing = false;
    std::vector<float> recording;
    recording.swap(m_recording);
    // Emptying the pre-roll here does not bump the discard count; only clearPreRoll() does.
    m_preRoll.clear();
    return recording;
}

void CaptureBuffer::clearPreRoll()
{
    std::lock_guard lock(m_mutex);
    m_preRoll.clear();
    // The count only grows, so append() can tell blocks converted before this call from later
    // ones.
    ++m_discards;
}

std::uint64_t CaptureBuffer::discards() const
{
    std::lock_guard lock(m_mutex);
    return m_discards;
}

bool CaptureBuffer::isCapturing() const
{
    std::lock_guard lock(m_mutex);
    return m_capturing;
}

std::size_t CaptureBuffer::recordedCount() const
{
    std::lock_guard lock(m_mutex);
    return m_recording.size();
}

std::vector<float> CaptureBuffer::preRoll() const
{
    std::lock_guard lock(m_mutex);
    return m_preRoll;
}
