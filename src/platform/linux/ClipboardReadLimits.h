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

    // The two clocks of one copy: the owner's silence, and the whole wait. Every route keeps them
    // the same way: asked() when it asks the owner for a format, heard() once it has taken what
    // the owner sent (a piece, a chunk of a pipe) or asked it for more. The owner's silence runs
    // only between those: the time Kiv spends taking a piece is its own, not the owner's.
    class Clock {
    public:
        explicit Clock(const ClipboardReadLimits& limits)
            : m_stallLimit(limits.stall)
            , m_stall(limits.stall)
            , m_total(limits.total)
        {
        }
        // A format was asked for: until its first byte only the whole wait runs.
        void asked()
        {
            m_state = State::asked;
            m_stall.setRemainingTime(m_stallLimit);
        }
        // The owner has sent part of the format and Kiv has taken it, or Kiv has asked for the
        // next part: the owner's silence counts from now.
        void heard()
        {
            m_state = State::sending;
            m_stall.setRemainingTime(m_stallLimit);
        }
        // Nothing is asked of the owner (Kiv works on what it has): only the whole wait runs.
        void idle() { m_state = State::idle; }
        // Whether the owner has begun the format asked for last.
        bool begun() const { return m_state == State::sending; }
        // How long a wait may take before one of the clocks runs out, at most `slice`.
        int waitMs(int slice) const
        {
            const qint64 left = begun() ? qMin(m_stall.remainingTime(), m_total.remainingTime())
                                        : m_total.remainingTime();
            return int(qBound(qint64(0), left, qint64(slice)));
        }
        // The clock that ran out, none while both run. An owner silent for the stall limit
        // part-way, or asked and silent for the whole wait, stopped sending; an owner still
        // sending when the whole wait ran out (or Kiv still taking what it sent) is too slow.
        Pasteboard::Shortfall expired() const
        {
            if (begun() && m_stall.hasExpired())
                return Pasteboard::Shortfall::ownerStalled;
            if (!m_total.hasExpired())
                return Pasteboard::Shortfall::none;
            return m_state == State::asked ? Pasteboard::Shortfall::ownerStalled : Pasteboard::Shortfall::tooSlow;
        }

    private:
        enum class State { idle, asked, sending };
        std::chrono::milliseconds m_stallLimit;
        QDeadlineTimer m_stall;
        QDeadlineTimer m_total;
        State m_state = State::idle;
    };
};
