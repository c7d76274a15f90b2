#pragma once

#include <QtGlobal>

// One format served to one reader in pieces (INCR), as the selection server drives it: what each
// change of the reader's property, or of our ownership, does, and what to write next. A change of
// the property is told back for each write of ours, in order; one beyond those is another
// client's, and the property is no longer ours to write.
class SelectionTransfer {
public:
    enum class State {
        markerUnseen,  // the size marker is written, its change not yet told back
        markerUp,      // the marker is up, for the reader to take
        pieceUnseen,   // a piece is written, its change not yet told back
        pieceUp,       // a piece is up, for the reader to take
        ended,         // the empty end piece went out, or the transfer was given up
    };
    enum class Event {
        changed,           // the property got a new value
        taken,             // the reader deleted the property: it wants the next piece
        readerGone,        // the reader's window was destroyed
        selectionLost,     // another client took the selection
        answeredAgain,     // we answered another request into the same property
        quietTooLong,      // the reader took nothing for the limit
    };
    // What to write into the property now.
    enum class Write { nothing, piece, end };

    // `finishAfterLoss`: the transfer goes on when the selection is lost (an ending owner's).
    SelectionTransfer(qsizetype size, qsizetype piece, bool finishAfterLoss);

    State state() const { return m_state; }
    Write handle(Event event);
    void finishAfterLoss() { m_finishAfterLoss = true; }
    // The bytes of the piece to write when handle() said `piece`.
    qsizetype pieceOffset() const { return m_offset; }
    qsizetype pieceLength() const { return m_length; }

private:
    Write next();

    State m_state = State::markerUnseen;
    qsizetype m_size;
    qsizetype m_piece;
    bool m_finishAfterLoss;
    qsizetype m_offset = 0;
    qsizetype m_length = 0;
};
