#pragma once

// One SetSelection of ours on the portal clipboard, from the call to what became of it. The portal
// sets our selections in the order sent and says so with an owner change naming our session; its
// reply may come before or after that change, or not within D-Bus's reply limit at all, which says
// nothing about the selection: only a refusal or the owner changes do.
class PortalSelection {
public:
    enum class State {
        sent,            // on its way; nobody else has taken the clipboard since it went out
        sentUnderOther,  // on its way; another application took the clipboard since it went out
        overdue,         // no reply in time and nobody else since: set as soon as the portal gets to it
        unconfirmed,     // answered, or overdue, with another's copy in between: its owner change decides
        set,             // the clipboard holds it
        refused,         // the portal answered with an error: never set
        replaced,        // another application's copy or a later one of ours holds the clipboard now
        ended,           // its session ended
    };
    enum class Event {
        answered,        // the portal's reply, no error
        refusedAnswer,   // an error reply
        noReplyInTime,   // D-Bus stopped waiting for the reply
        ownerChangeOurs, // the owner change that announces this selection
        otherOwner,      // another application took the clipboard
        newerOursSet,    // a later selection of ours is set
        sessionEnded,    // the session it went to is gone
    };

    static State next(State state, Event event);
    // Whether it may still become the clipboard's contents.
    static bool pending(State state) { return state == State::sent || state == State::sentUnderOther || state == State::overdue || state == State::unconfirmed; }
    // Whether, set now, it went over a copy another application made while it was on its way.
    static bool underOther(State state) { return state == State::sentUnderOther || state == State::unconfirmed; }
    static const char* name(State state);
    static const char* name(Event event);
};
