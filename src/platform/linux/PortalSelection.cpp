#include "platform/linux/PortalSelection.h"

PortalSelection::State PortalSelection::next(State state, Event event)
{
    switch (state) {
    case State::sent:
    case State::sentUnderOther:
    case State::overdue:
    case State::unconfirmed: {
        const bool other = underOther(state);
        const bool replied = state == State::overdue || state == State::unconfirmed;
        switch (event) {
        case Event::answered:
            // The portal sets ours in order: answered with nobody else in between, it is set; after
            // another's copy, only the order of the owner changes says which is newer.
            if (replied)
                return state;
            return other ? State::unconfirmed : State::set;
        case Event::refusedAnswer:
            return replied ? state : State::refused;
        case Event::noReplyInTime:
            if (replied)
                return state;
            return other ? State::unconfirmed : State::overdue;
        case Event::ownerChangeOurs:
            return State::set;
        case Event::otherOwner:
            if (state == State::sent)
                return State::sentUnderOther;
            return state == State::overdue ? State::unconfirmed : state;
        case Event::newerOursSet:
            // Set in order: this one was set before the later one, which holds the clipboard now.
            return State::replaced;
        case Event::sessionEnded:
            return State::ended;
        }
        break;
    }
    case State::set:
        switch (event) {
        case Event::answered:
        case Event::refusedAnswer:
        case Event::noReplyInTime:
        case Event::ownerChangeOurs:
            // Its owner change said it is set; a reply after that adds nothing.
            return state;
        case Event::otherOwner:
        case Event::newerOursSet:
            return State::replaced;
        case Event::sessionEnded:
            return State::ended;
        }
        break;
    case State::refused:
    case State::replaced:
    case State::ended:
        return state;
    }
    return state;
}

const char* PortalSelection::name(State state)
{
    switch (state) {
    case State::sent:
        return "sent";
    case State::sentUnderOther:
        return "sent under another's copy";
    case State::overdue:
        return "overdue";
    case State::unconfirmed:
        return "unconfirmed";
    case State::set:
        return "set";
    case State::refused:
        return "refused";
    case State::replaced:
        return "replaced";
    case State::ended:
        return "ended";
    }
    return "?";
}

const char* PortalSelection::name(Event event)
{
    switch (event) {
    case Event::answered:
        return "answered";
    case Event::refusedAnswer:
        return "refused";
    case Event::noReplyInTime:
        return "no reply in time";
    case Event::ownerChangeOurs:
        return "owner change: ours";
    case Event::otherOwner:
        return "owner change: another's";
    case Event::newerOursSet:
        return "a newer one of ours set";
    case Event::sessionEnded:
        return "session ended";
    }
    return "?";
}
