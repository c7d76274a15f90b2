/*
 * Drives one INCR transfer as a small state machine, and tracks our property writes so that their
 * echoes can be told apart from others' changes. handle() moves between the marker and piece
 * states on echoes and deletes. It asks next() for the following piece, and ends on any sign that
 * the reader or the ownership is gone. PropertyWrites keeps the writes sent in sequence order.
 */
#include "platform/linux/SelectionTransfer.h"

#include <algorithm>

SelectionTransfer::SelectionTransfer(qsizetype size, qsizetype piece, bool finishAfterLoss)
    : m_size(size)
    , m_piece(piece)
    , m_finishAfterLoss(finishAfterLoss)
{
}

SelectionTransfer::Write SelectionTransfer::next()
{
    // Advances past the piece just taken. For example, size 10 with piece 4 gives pieces at 0
    // (length 4), 4 (length 4) and 8 (length 2), then length 0, which writes the end.
    m_offset += m_length;
    m_length = std::min(m_size - m_offset, m_piece);
    if (m_length == 0) {
        m_state = State::ended;
        return Write::end;
    }
    m_state = State::pieceUnseen;
    return Write::piece;
}

SelectionTransfer::Write SelectionTransfer::handle(Event event)
{
    if (m_state == State::ended)
        return Write::nothing;
    switch (event) {
    case Event::echoed:
        if (m_state == State::markerUnseen)
            m_state = State::markerUp;
        else if (m_state == State::pieceUnseen)
            m_state = State::pieceUp;
        return Write::nothing;
    case Event::taken:
        // A delete told before our write landed removed an earlier value, not ours.
        if (m_state == State::markerUnseen || m_state == State::pieceUnseen)
            return Write::nothing;
        return next();
    case Event::selectionLost:
        // An ending owner keeps serving after the loss; any other transfer stops.
        if (m_finishAfterLoss)
            return Write::nothing;
        m_state = State::ended;
        return Write::nothing;
    case Event::othersValue:
    case Event::readerGone:
    case Event::answeredAgain:
    case Event::quietTooLong:
        m_state = State::ended;
        return Write::nothing;
    }
    return Write::nothing;
}

namespace {
// Sequence numbers wrap; two in flight are never half the range apart.
bool before(quint32 a, quint32 b) { return qint32(a - b) < 0; }
}  // namespace

void PropertyWrites::sent(quint32 sequence, quint32 window, quint32 property, quint64 transfer)
{
    m_writes.push_back({sequence, window, property, transfer});
}

std::vector<quint64> PropertyWrites::passed(quint32 sequence)
{
    std::vector<quint64> refused;
    // A write still queued behind a later sequence had no change told, so it was refused. Whole
    // answers (transfer 0) are dropped without being reported.
    while (!m_writes.empty() && before(m_writes.front().sequence, sequence)) {
        if (m_writes.front().transfer != 0)
            refused.push_back(m_writes.front().transfer);
        m_writes.pop_front();
    }
    return refused;
}

PropertyWrites::Told PropertyWrites::told(quint32 window, quint32 property, quint32 sequence, bool newValue)
{
    if (!newValue)
        return {Told::By::deleted, 0};
    // Writes before `sequence` are passed by now; one request writes one property.
    for (auto it = m_writes.begin(); it != m_writes.end() && !before(sequence, it->sequence); ++it) {
        if (it->sequence == sequence && it->window == window && it->property == property) {
            const quint64 transfer = it->transfer;
            m_writes.erase(it);
            return {Told::By::us, transfer};
        }
    }
    return {Told::By::another, 0};
}
