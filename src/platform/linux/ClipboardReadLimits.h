#pragma once

#include "platform/Pasteboard.h"

#include <QDeadlineTimer>
#include <QtGlobal>

#include <chrono>

// How long and how much a copy of another application's clipboard may take. An owner is given up
// when it goes silent, not for being slow: a large image that keeps arriving is read whole, within
// one wait for the whole copy, which the user feels between the end of a dictation and its paste.
struct ClipboardReadLimits {
    // A format whose owner stops sending for this long part-way is given up. Before its first
    // byte the owner has the whole wait: one that makes the format only when asked (an image
    // encoded on request, a program started for each paste, a busy machine) is slow to begin,
    // not stalled.
    std::chrono::milliseconds stall{500};
    // The whole copy, however steadily it arrives.
    std::chrono::milliseconds total{2000};
    // Every format of the copy together. The copy stays in memory until it is put back and then
    // for as long as it is ours to serve; this is past any image a screen or a camera makes
    // (an uncompressed 8K picture is 133 MB), and no more than a desktop can spare for it.
    qint64 maxBytes = qint64(256) << 20;

    // The two clocks of one copy: the owner's silence, and the whole wait.
    class Clock {
    public:
        explicit Clock(const ClipboardReadLimits& limits)
            : m_stallLimit(limits.stall)
            , m_stall(limits.stall)
            , m_total(limits.total)
        {
        }
        // The owner sent something, or was asked something new: its silence counts from now.
        void progressed() { m_stall.setRemainingTime(m_stallLimit); }
        // How long a wait may take before one of the clocks runs out, at most `slice`; `begun`
        // says whether the owner has sent any of the format yet.
        int waitMs(int slice, bool begun = true) const
        {
            const qint64 left = begun ? qMin(m_stall.remainingTime(), m_total.remainingTime())
                                      : m_total.remainingTime();
            return int(qBound(qint64(0), left, qint64(slice)));
        }
        // The clock that ran out: none while both run. An owner that never began the format
        // within the whole wait is as stalled as one that stopped.
        Pasteboard::Shortfall expired(bool begun = true) const
        {
            if (!begun)
                return m_total.hasExpired() ? Pasteboard::Shortfall::ownerStalled : Pasteboard::Shortfall::none;
            if (m_stall.hasExpired())
                return Pasteboard::Shortfall::ownerStalled;
            if (m_total.hasExpired())
                return Pasteboard::Shortfall::tooSlow;
            return Pasteboard::Shortfall::none;
        }

    private:
        std::chrono::milliseconds m_stallLimit;
        QDeadlineTimer m_stall;
        QDeadlineTimer m_total;
    };
};
