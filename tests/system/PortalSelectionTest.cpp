// One selection of ours on the portal clipboard: every state × every event.
#include "platform/linux/PortalSelection.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace {

using State = PortalSelection::State;
using Event = PortalSelection::Event;

const std::vector<State> states = {State::sent, State::sentUnderOther, State::overdue, State::unconfirmed, State::set,
    State::refused, State::replaced, State::ended};
const std::vector<Event> events = {Event::answered, Event::refusedAnswer, Event::noReplyInTime, Event::ownerChangeOurs,
    Event::otherOwner, Event::newerOursSet, Event::sessionEnded};

struct Row {
    State from;
    Event event;
    State to;
};

}  // namespace

TEST(PortalSelection, EveryStateTakesEveryEvent)
{
    const std::vector<Row> rows = {
        // On its way, nobody else since: the reply alone says it is set; no reply in time is
        // no refusal.
        {State::sent, Event::answered, State::set},
        {State::sent, Event::refusedAnswer, State::refused},
        {State::sent, Event::noReplyInTime, State::overdue},
        {State::sent, Event::ownerChangeOurs, State::set},
        {State::sent, Event::otherOwner, State::sentUnderOther},
        {State::sent, Event::newerOursSet, State::replaced},
        {State::sent, Event::sessionEnded, State::ended},
        // Another's copy came while it was on its way: a reply cannot say which is newer.
        {State::sentUnderOther, Event::answered, State::unconfirmed},
        {State::sentUnderOther, Event::refusedAnswer, State::refused},
        {State::sentUnderOther, Event::noReplyInTime, State::unconfirmed},
        {State::sentUnderOther, Event::ownerChangeOurs, State::set},
        {State::sentUnderOther, Event::otherOwner, State::sentUnderOther},
        {State::sentUnderOther, Event::newerOursSet, State::replaced},
        {State::sentUnderOther, Event::sessionEnded, State::ended},
        // No reply in time: its owner change, whenever it comes, says it is set; no second reply.
        {State::overdue, Event::answered, State::overdue},
        {State::overdue, Event::refusedAnswer, State::overdue},
        {State::overdue, Event::noReplyInTime, State::overdue},
        {State::overdue, Event::ownerChangeOurs, State::set},
        {State::overdue, Event::otherOwner, State::unconfirmed},
        {State::overdue, Event::newerOursSet, State::replaced},
        {State::overdue, Event::sessionEnded, State::ended},
        {State::unconfirmed, Event::answered, State::unconfirmed},
        {State::unconfirmed, Event::refusedAnswer, State::unconfirmed},
        {State::unconfirmed, Event::noReplyInTime, State::unconfirmed},
        {State::unconfirmed, Event::ownerChangeOurs, State::set},
        {State::unconfirmed, Event::otherOwner, State::unconfirmed},
        {State::unconfirmed, Event::newerOursSet, State::replaced},
        {State::unconfirmed, Event::sessionEnded, State::ended},
        // Set: a reply after its owner change adds nothing; any newer owner replaces it.
        {State::set, Event::answered, State::set},
        {State::set, Event::refusedAnswer, State::set},
        {State::set, Event::noReplyInTime, State::set},
        {State::set, Event::ownerChangeOurs, State::set},
        {State::set, Event::otherOwner, State::replaced},
        {State::set, Event::newerOursSet, State::replaced},
        {State::set, Event::sessionEnded, State::ended},
        // Decided for good.
        {State::refused, Event::answered, State::refused},
        {State::refused, Event::refusedAnswer, State::refused},
        {State::refused, Event::noReplyInTime, State::refused},
        {State::refused, Event::ownerChangeOurs, State::refused},
        {State::refused, Event::otherOwner, State::refused},
        {State::refused, Event::newerOursSet, State::refused},
        {State::refused, Event::sessionEnded, State::refused},
        {State::replaced, Event::answered, State::replaced},
        {State::replaced, Event::refusedAnswer, State::replaced},
        {State::replaced, Event::noReplyInTime, State::replaced},
        {State::replaced, Event::ownerChangeOurs, State::replaced},
        {State::replaced, Event::otherOwner, State::replaced},
        {State::replaced, Event::newerOursSet, State::replaced},
        {State::replaced, Event::sessionEnded, State::replaced},
        {State::ended, Event::answered, State::ended},
        {State::ended, Event::refusedAnswer, State::ended},
        {State::ended, Event::noReplyInTime, State::ended},
        {State::ended, Event::ownerChangeOurs, State::ended},
        {State::ended, Event::otherOwner, State::ended},
        {State::ended, Event::newerOursSet, State::ended},
        {State::ended, Event::sessionEnded, State::ended},
    };
    std::set<std::pair<State, Event>> covered;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(PortalSelection::name(row.from)) + " × " + PortalSelection::name(row.event));
        EXPECT_TRUE(covered.insert({row.from, row.event}).second) << "listed twice";
        EXPECT_EQ(PortalSelection::name(PortalSelection::next(row.from, row.event)), std::string(PortalSelection::name(row.to)));
    }
    for (const State state : states)
        for (const Event event : events)
            EXPECT_TRUE(covered.count({state, event}))
                << PortalSelection::name(state) << " × " << PortalSelection::name(event) << " is not in the table";
}

// What each state says to the clipboard: whether it may still be set (a pending write), and
// whether, set now, it went over a copy made while it was on its way.
TEST(PortalSelection, EachStateSaysWhetherItIsPendingAndWhetherAnotherCopyCameMeanwhile)
{
    const struct {
        State state;
        bool pending;
        bool underOther;
    } cases[] = {
        {State::sent, true, false},
        {State::sentUnderOther, true, true},
        {State::overdue, true, false},
        {State::unconfirmed, true, true},
        {State::set, false, false},
        {State::refused, false, false},
        {State::replaced, false, false},
        {State::ended, false, false},
    };
    ASSERT_EQ(std::size(cases), states.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(PortalSelection::name(c.state));
        EXPECT_EQ(PortalSelection::pending(c.state), c.pending);
        EXPECT_EQ(PortalSelection::underOther(c.state), c.underOther);
    }
}
