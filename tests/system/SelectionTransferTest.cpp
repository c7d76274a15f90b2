// A format served to one reader in pieces: every step × every event, and the pieces in order.
#include "platform/linux/SelectionTransfer.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using State = SelectionTransfer::State;
using Event = SelectionTransfer::Event;
using Write = SelectionTransfer::Write;

constexpr qsizetype piece = 100;
constexpr qsizetype size = 3 * piece;  // three pieces, then the end

// A transfer brought to `state` the way a reader brings it there.
SelectionTransfer inState(State state, bool finishAfterLoss)
{
    SelectionTransfer transfer(size, piece, finishAfterLoss);
    const std::map<State, std::vector<Event>> path = {
        {State::markerUnseen, {}},
        {State::markerUp, {Event::changed}},
        {State::pieceUnseen, {Event::changed, Event::taken}},
        {State::pieceUp, {Event::changed, Event::taken, Event::changed}},
        {State::ended, {Event::quietTooLong}},
    };
    for (const Event event : path.at(state))
        transfer.handle(event);
    EXPECT_EQ(transfer.state(), state);
    return transfer;
}

const char* name(State state)
{
    const char* names[] = {"markerUnseen", "markerUp", "pieceUnseen", "pieceUp", "ended"};
    return names[int(state)];
}

const char* name(Event event)
{
    const char* names[] = {"changed", "taken", "readerGone", "selectionLost", "answeredAgain", "quietTooLong"};
    return names[int(event)];
}

struct Row {
    State from;
    Event event;
    State to;
    Write write;
    bool finishAfterLoss = false;
};

}  // namespace

TEST(SelectionTransfer, EveryStepTakesEveryEvent)
{
    const std::vector<Row> rows = {
        // Our own marker told back; a change beyond it is another client's value.
        {State::markerUnseen, Event::changed, State::markerUp, Write::nothing},
        {State::markerUp, Event::changed, State::ended, Write::nothing},
        {State::pieceUnseen, Event::changed, State::pieceUp, Write::nothing},
        {State::pieceUp, Event::changed, State::ended, Write::nothing},
        {State::ended, Event::changed, State::ended, Write::nothing},
        // Taken: the next piece goes up (told back before any take, but a take is a take).
        {State::markerUnseen, Event::taken, State::pieceUnseen, Write::piece},
        {State::markerUp, Event::taken, State::pieceUnseen, Write::piece},
        {State::pieceUnseen, Event::taken, State::pieceUnseen, Write::piece},
        {State::pieceUp, Event::taken, State::pieceUnseen, Write::piece},
        {State::ended, Event::taken, State::ended, Write::nothing},
        // The reader gone, another answer into its property, or a reader quiet too long.
        {State::markerUnseen, Event::readerGone, State::ended, Write::nothing},
        {State::markerUp, Event::readerGone, State::ended, Write::nothing},
        {State::pieceUnseen, Event::readerGone, State::ended, Write::nothing},
        {State::pieceUp, Event::readerGone, State::ended, Write::nothing},
        {State::ended, Event::readerGone, State::ended, Write::nothing},
        {State::markerUnseen, Event::answeredAgain, State::ended, Write::nothing},
        {State::markerUp, Event::answeredAgain, State::ended, Write::nothing},
        {State::pieceUnseen, Event::answeredAgain, State::ended, Write::nothing},
        {State::pieceUp, Event::answeredAgain, State::ended, Write::nothing},
        {State::ended, Event::answeredAgain, State::ended, Write::nothing},
        {State::markerUnseen, Event::quietTooLong, State::ended, Write::nothing},
        {State::markerUp, Event::quietTooLong, State::ended, Write::nothing},
        {State::pieceUnseen, Event::quietTooLong, State::ended, Write::nothing},
        {State::pieceUp, Event::quietTooLong, State::ended, Write::nothing},
        {State::ended, Event::quietTooLong, State::ended, Write::nothing},
        // The selection lost while we run: the reader's next paste may use the same property.
        {State::markerUnseen, Event::selectionLost, State::ended, Write::nothing},
        {State::markerUp, Event::selectionLost, State::ended, Write::nothing},
        {State::pieceUnseen, Event::selectionLost, State::ended, Write::nothing},
        {State::pieceUp, Event::selectionLost, State::ended, Write::nothing},
        {State::ended, Event::selectionLost, State::ended, Write::nothing},
        // ...and while we end, or in a keeper: the reader is served on.
        {State::markerUnseen, Event::selectionLost, State::markerUnseen, Write::nothing, true},
        {State::markerUp, Event::selectionLost, State::markerUp, Write::nothing, true},
        {State::pieceUnseen, Event::selectionLost, State::pieceUnseen, Write::nothing, true},
        {State::pieceUp, Event::selectionLost, State::pieceUp, Write::nothing, true},
        {State::ended, Event::selectionLost, State::ended, Write::nothing, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(name(row.from)) + " x " + name(row.event) + (row.finishAfterLoss ? ", ending" : ""));
        SelectionTransfer transfer = inState(row.from, row.finishAfterLoss);
        EXPECT_EQ(transfer.handle(row.event), row.write);
        EXPECT_EQ(transfer.state(), row.to);
    }
    // Every pair is in the table, the loss both ways.
    EXPECT_EQ(rows.size(), size_t(5 * 6 + 5));
}

// Each take puts up the next piece, in order, the last one short; after it the empty end piece,
// and nothing more. An item of no more than one piece still goes as a piece and an end.
TEST(SelectionTransfer, PiecesGoUpInOrderThenTheEnd)
{
    struct Case {
        qsizetype size;
        std::vector<std::pair<qsizetype, qsizetype>> pieces;
    };
    const Case cases[] = {
        {250, {{0, 100}, {100, 100}, {200, 50}}},
        {300, {{0, 100}, {100, 100}, {200, 100}}},
        {1, {{0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        SelectionTransfer transfer(c.size, 100, false);
        transfer.handle(Event::changed);
        for (const auto& [offset, length] : c.pieces) {
            ASSERT_EQ(transfer.handle(Event::taken), Write::piece);
            EXPECT_EQ(transfer.pieceOffset(), offset);
            EXPECT_EQ(transfer.pieceLength(), length);
            EXPECT_EQ(transfer.handle(Event::changed), Write::nothing);
        }
        EXPECT_EQ(transfer.handle(Event::taken), Write::end);
        EXPECT_EQ(transfer.state(), State::ended);
        EXPECT_EQ(transfer.handle(Event::taken), Write::nothing);
    }
}
