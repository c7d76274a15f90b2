#pragma once

#include <QtGlobal>

#include <deque>
#include <vector>

// One format served to one reader in pieces (INCR), as the selection server drives it: what each
// change of the reader's property, or of our ownership, does, and what to write next. The server
// tells each change for what it is (see PropertyWrites): the echo of this transfer's own last
// write, another client's value, or the reader's delete.
class SelectionTransfer {
public:
    enum class State {
        markerUnseen,  // the size marker is written, its echo not yet told
        markerUp,      // the marker is up, for the reader to take
        pieceUnseen,   // a piece is written, its echo not yet told
        pieceUp,       // a piece is up, for the reader to take
        ended,         // the empty end piece went out, or the transfer was given up
    };
    enum class Event {
        echoed,         // our last write landed
        othersValue,    // another client put a value there: its reader pastes from someone else now
        taken,          // the property was deleted: the reader wants the next piece
        readerGone,     // the reader's window was destroyed, or a write to it refused
        selectionLost,  // another client took the selection
        answeredAgain,  // we answered another request into the same property
        quietTooLong,   // the reader took nothing for the limit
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

// Our writes into other clients' properties whose change is not yet told back, across transfers.
// The X server stamps each event with the sequence number of the last request of ours it had
// processed, so the change our write with sequence S made is told with S, and is the first
// change of that window and property told with S; a change told with any other sequence is
// another client's, and a write passed by a later sequence without its change was refused.
class PropertyWrites {
public:
    // Who made a change the server told.
    struct Told {
        enum class By { us, another, deleted } by = By::another;
        quint64 transfer = 0;  // whose write it was, when ours (0: no transfer's)
    };

    // A write with request sequence `sequence` into `property` of `window`, for `transfer`
    // (0: a whole answer, no transfer's).
    void sent(quint32 sequence, quint32 window, quint32 property, quint64 transfer);
    // Every write before `sequence` is told back or never will be; the transfers whose writes
    // were refused so (their window gone) are returned.
    std::vector<quint64> passed(quint32 sequence);
    // A change of `property` of `window`, told with `sequence`: a new value, or a delete.
    Told told(quint32 window, quint32 property, quint32 sequence, bool newValue);
    qsizetype pending() const { return qsizetype(m_writes.size()); }

private:
    struct Write {
        quint32 sequence;
        quint32 window;
        quint32 property;
        quint64 transfer;
    };
    std::deque<Write> m_writes;  // in the order sent, so by sequence
};
