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
    case Event::changed:
        if (m_state == State::markerUnseen)
            m_state = State::markerUp;
        else if (m_state == State::pieceUnseen)
            m_state = State::pieceUp;
        else
            m_state = State::ended;  // another client's value: its reader pastes from someone else now
        return Write::nothing;
    case Event::taken:
        return next();
    case Event::selectionLost:
        if (m_finishAfterLoss)
            return Write::nothing;
        m_state = State::ended;
        return Write::nothing;
    case Event::readerGone:
    case Event::answeredAgain:
    case Event::quietTooLong:
        m_state = State::ended;
        return Write::nothing;
    }
    return Write::nothing;
}
