// A format served to one reader in pieces: every step × every event, and the pieces in order;
// and each change of a reader's property told for what it is, across transfers.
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
        {State::markerUp, {Event::echoed}},
        {State::pieceUnseen, {Event::echoed, Event::taken}},
        {State::pieceUp, {Event::echoed, Event::taken, Event::echoed}},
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
    const char* names[]
        = {"echoed", "othersValue", "taken", "readerGone", "selectionLost", "answeredAgain", "quietTooLong"};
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
        // Our own write landed: what it put up is for the reader to take. There is one echo per
        // write, so none comes while something is up.
        {State::markerUnseen, Event::echoed, State::markerUp, Write::nothing},
        {State::markerUp, Event::echoed, State::markerUp, Write::nothing},
        {State::pieceUnseen, Event::echoed, State::pieceUp, Write::nothing},
        {State::pieceUp, Event::echoed, State::pieceUp, Write::nothing},
        {State::ended, Event::echoed, State::ended, Write::nothing},
        // Another client's value, in any step (the reader pastes another owner's copy into the
        // same property, or our piece found it there): nothing more of ours goes there.
        {State::markerUnseen, Event::othersValue, State::ended, Write::nothing},
        {State::markerUp, Event::othersValue, State::ended, Write::nothing},
        {State::pieceUnseen, Event::othersValue, State::ended, Write::nothing},
        {State::pieceUp, Event::othersValue, State::ended, Write::nothing},
        {State::ended, Event::othersValue, State::ended, Write::nothing},
        // Taken: the next piece goes up. A delete told before our write landed removed an
        // earlier value, and what we wrote is still to come up.
        {State::markerUnseen, Event::taken, State::markerUnseen, Write::nothing},
        {State::markerUp, Event::taken, State::pieceUnseen, Write::piece},
        {State::pieceUnseen, Event::taken, State::pieceUnseen, Write::nothing},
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
    EXPECT_EQ(rows.size(), size_t(5 * 7 + 5));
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
        transfer.handle(Event::echoed);
        for (const auto& [offset, length] : c.pieces) {
            ASSERT_EQ(transfer.handle(Event::taken), Write::piece);
            EXPECT_EQ(transfer.pieceOffset(), offset);
            EXPECT_EQ(transfer.pieceLength(), length);
            EXPECT_EQ(transfer.handle(Event::echoed), Write::nothing);
        }
        EXPECT_EQ(transfer.handle(Event::taken), Write::end);
        EXPECT_EQ(transfer.state(), State::ended);
        EXPECT_EQ(transfer.handle(Event::taken), Write::nothing);
    }
}

namespace {

using By = PropertyWrites::Told::By;

constexpr quint32 window = 0x600001;
constexpr quint32 property = 300;
constexpr quint32 otherProperty = 301;

// One step of what the server's plumbing does with the ledger: a write sent, the sequence of an
// event passed (the transfers whose writes were refused), or a change told.
struct Step {
    enum class Kind { sent, passed, told } kind;
    quint32 sequence;
    quint32 property = ::property;
    quint64 transfer = 0;  // sent: whose write; told: whose we expect
    bool newValue = true;
    By by = By::us;
    std::vector<quint64> refused = {};
};

Step sent(quint32 sequence, quint64 transfer, quint32 prop = property)
{
    return {Step::Kind::sent, sequence, prop, transfer};
}
Step passed(quint32 sequence, std::vector<quint64> refused = {})
{
    return {Step::Kind::passed, sequence, property, 0, true, By::us, std::move(refused)};
}
Step told(quint32 sequence, By by, quint64 transfer = 0, quint32 prop = property)
{
    return {Step::Kind::told, sequence, prop, transfer, true, by};
}
Step deleted(quint32 sequence) { return {Step::Kind::told, sequence, property, 0, false, By::deleted}; }

}  // namespace

// As the server tells them, in order: an echo is known by the sequence of the write that made it,
// whichever transfer wrote it, and anything else on the property is another client's.
TEST(PropertyWrites, TellsEachChangeForWhatItIs)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"our write told back", {sent(10, 1), passed(10), told(10, By::us, 1)}},
        {"another's value before ours landed, then ours",
            {sent(10, 1), passed(9), told(9, By::another), passed(10), told(10, By::us, 1)}},
        {"another's value after ours, told with the same sequence",
            {sent(10, 1), told(10, By::us, 1), told(10, By::another)}},
        // A reader gave up a transfer and asked again at once: the ended transfer's piece, still
        // on its way, is its own, and the new transfer's marker is the new one's.
        {"an ended transfer's write still on its way",
            {sent(10, 1), sent(12, 2), passed(10), told(10, By::us, 1), passed(12), told(12, By::us, 2)}},
        // The reader deleted our piece and at once pasted another owner's copy there.
        {"another owner's value after the reader's delete",
            {sent(10, 1), told(10, By::us, 1), passed(14), deleted(14), told(14, By::another)}},
        {"a write refused: its window gone",
            {sent(10, 1), sent(11, 0), passed(12, {1}), told(12, By::another)}},
        {"a whole answer's write is no transfer's", {sent(10, 0), told(10, By::us, 0), passed(11, {})}},
        {"one request writes one property",
            {sent(10, 1), told(10, By::another, 0, otherProperty), told(10, By::us, 1)}},
        {"sequence numbers wrap",
            {sent(0xfffffffe, 1), sent(0xffffffff, 2), passed(0xffffffff, {1}), passed(1, {2})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PropertyWrites writes;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            switch (step.kind) {
            case Step::Kind::sent:
                writes.sent(step.sequence, window, step.property, step.transfer);
                break;
            case Step::Kind::passed:
                EXPECT_EQ(writes.passed(step.sequence), step.refused);
                break;
            case Step::Kind::told: {
                const PropertyWrites::Told told = writes.told(window, step.property, step.sequence, step.newValue);
                EXPECT_EQ(told.by, step.by);
                EXPECT_EQ(told.transfer, step.transfer);
                break;
            }
            }
        }
    }
}
