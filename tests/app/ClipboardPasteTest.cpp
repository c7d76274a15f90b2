/*
 * Drives ClipboardPaste against fakes for the main queue, the key events, the pasteboard and the
 * focused element: a paste puts a dictation on the clipboard, has the paste keys typed, judges
 * whether the text arrived and puts the user's copy back. The PasteTable fixture builds a paste
 * and brings it to any step with reach(), and happen() turns each Event into calls on the fakes
 * and advances of the fake clock. The transitions table gives, for each step and event, the step,
 * verdict, clipboard text, log line and V count expected afterwards. The first test checks that
 * the table covers every step and event pair and replays each row on a reset fixture. The others
 * check a V passed on late, a paste destroyed part way, and the rules for a held text.
 */
#include "app/ClipboardPaste.h"

#include "FakeFocusedElement.h"
#include "FakeKeyEvents.h"
#include "FakeMainQueue.h"
#include "FakePasteboard.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>

using Step = ClipboardPaste::Step;
using Reader = Pasteboard::Reader;

namespace {

// Builds the user's own clipboard that each paste starts from and must leave as it found it. It
// has a plain-text entry and a four-byte image entry, so a put-back that kept only the text would
// fail the full-contents comparisons below.
PasteboardItem usersCopy()
{
    PasteboardItem item;
    item.setData(QStringLiteral("text/plain"), QByteArray("copied earlier"));
    item.setData(QStringLiteral("image/png"), QByteArray("\x89PNG", 4));
    return item;
}

// A clipboard whose write of ours can be kept unanswered after the paste keys went out, as a
// portal's re-announced selection is.
class LatePasteboard : public FakePasteboard {
public:
    // Reports our write as still pending while pendingAfterKeys is set, even once the base fake
    // has answered it. reach() sets the flag to stop a paste at waitingForWriteAnswer, and the
    // writeAnswered event clears it before answering the base write.
    bool writePending() override { return pendingAfterKeys || FakePasteboard::writePending(); }
    bool pendingAfterKeys = false;
};

// Keys into a field: a paste puts the clipboard's text at its end when the field takes it. An
// answer still owed to an earlier paste is kept when the next one asks, as a route that answers
// each paste in turn keeps it.
class FieldKeys : public FakeKeyEvents {
public:
    // Holds references to the fixture's pasteboard and field, so each postPaste reads the
    // clipboard as it is then and writes into the field the fixture resets for each row.
    FieldKeys(FakePasteboard& pasteboard, std::optional<QString>& field)
        : m_pasteboard(pasteboard)
        , m_field(field)
    {
    }
    void postPaste() override
    {
        FakeKeyEvents::postPaste();
        // Appends only while takes is set and the field is readable (an engaged optional); a field
        // reset to nullopt stands for one whose text cannot be read. With an empty field and "Kiv
        // works." on the clipboard, the field afterwards reads "Kiv works.".
        if (takes && m_field)
            *m_field += m_pasteboard.text();
    }
    void whenPasteDelivered(std::function<void(bool delivered)> done) override
    {
        // An answer still owed when the next paste asks is moved into earlierDelivery instead of
        // being overwritten. The earlierPastesKeysAnswered event can then answer the first paste
        // after the second has registered its own callback.
        if (pendingDelivery)
            earlierDelivery = std::exchange(pendingDelivery, {});
        FakeKeyEvents::whenPasteDelivered(std::move(done));
    }
    void answerEarlier(bool delivered)
    {
        // std::exchange empties earlierDelivery before the call, so the callback runs at most once
        // and a second call does nothing.
        if (auto done = std::exchange(earlierDelivery, {}))
            done(delivered);
    }
    // When false, the paste keys reach the field without changing it.
    bool takes = true;
    std::function<void(bool)> earlierDelivery;

private:
    FakePasteboard& m_pasteboard;
    std::optional<QString>& m_field;
};

// Every row's paste runs against these members. The constructor gives the pasteboard the user's
// copy and focuses an element with identity 1, which the focusMoves event replaces with one of
// identity 2.
struct PasteTable : testing::Test {
    PasteTable()
    {
        pasteboard.contents = {usersCopy()};
        target->identity = 1;
        focused = target;
    }

    ClipboardPaste& make()
    {
        ClipboardPaste::Environment env;
        env.queue = &queue;
        env.keys = &keys;
        env.pasteboard = &pasteboard;
        // Both lambdas read the fixture's members each time they are called. Reassigning focused
        // or resetting field after make() therefore changes what the paste sees on its next look,
        // and a reset field makes textBeforeCaret return nullopt.
        env.focusMark = [this] { return ContextService::FocusMark{focused, 0}; };
        env.textBeforeCaret = [this](const ContextService::FocusMark&) { return field; };
        paste = std::make_unique<ClipboardPaste>(env);
        // Verdicts pile up until reach() clears them, so a row sees only those that its event
        // produced.
        paste->onVerdict = [this](const ClipboardPaste::Verdict& v) { verdicts.append(v); };
        return *paste;
    }
    void start(int round = 1, const QString& text = QStringLiteral("Kiv works."))
    {
        // Passes the field's contents as they stand at this moment. The defaults, round 1 and "Kiv
        // works.", are what the verdict checks in the table test expect.
        paste->start({round, text, false, 0, field});
    }

    // Brings a paste to the step, with keys a route types later and answers later; after an
    // earlier paste whose V went out and whose keys are still unanswered, when asked.
    void reach(Step step, bool afterAnEarlierPaste = false)
    {
        make();
        // The route types the V only at typeHeldPaste and answers the keys only at answerDelivery,
        // so a paste can be stopped at each step in between.
        keys.typesLater = true;
        keys.holdDelivery = true;
        if (afterAnEarlierPaste) {
            // Round 0 gets its V out and leaves its answer owed. The round-1 start below then
            // finds that answer pending and FieldKeys moves it into earlierDelivery.
            start(0, QStringLiteral("An earlier one."));
            // An ASSERT inside this void helper returns only from reach, so callers wrap reach in
            // ASSERT_NO_FATAL_FAILURE to stop there.
            ASSERT_TRUE(keys.typeHeldPaste());
        }
        switch (step) {
        case Step::waitingForOwnership:
            // A check count that no test reaches keeps the paste waiting for ownership; the
            // clipboardBecomesOurs event sets it to 0.
            pasteboard.ownsAfterChecks = 1000000;
            start();
            break;
        case Step::keysBeforeV:
            start();
            break;
        case Step::keysAfterV:
            start();
            ASSERT_TRUE(keys.typeHeldPaste());
            break;
        case Step::judgingArrival:
            start();
            ASSERT_TRUE(keys.typeHeldPaste());
            keys.answerDelivery(true);
            break;
        case Step::waitingForWriteAnswer:
            keys.takes = true;
            start();
            ASSERT_TRUE(keys.typeHeldPaste());
            // The write stays pending after the keys are answered, so the one check interval below
            // leaves the paste waiting for the write's answer instead of settled.
            pasteboard.pendingAfterKeys = true;
            keys.answerDelivery(true);
            queue.advance(ClipboardPaste::restoreCheckInterval);
            break;
        case Step::givenUpPuttingBack:
            // With answersLate the clipboard does not become ours. Advancing 0.05 s past
            // ownershipWaitLimit makes the paste give up and start putting the user's copy back,
            // and that write is still unanswered.
            pasteboard.answersLate = true;
            start();
            queue.advance(ClipboardPaste::ownershipWaitLimit + 0.05);
            break;
        case Step::settled:
            // Keys typed and answered at once let one check interval carry the paste from start to
            // settled.
            keys.typesLater = false;
            keys.holdDelivery = false;
            start();
            queue.advance(ClipboardPaste::restoreCheckInterval);
            break;
        }
        // Names the step actually reached when it is not the one asked for.
        ASSERT_EQ(paste->step(), step) << ClipboardPaste::name(paste->step());
        // Drops the verdicts given on the way to the step, so a row's verdict checks count only
        // its own event.
        verdicts.clear();
    }

    FakeMainQueue queue;
    LatePasteboard pasteboard;
    // An engaged empty string is a readable field with nothing before the caret; nullopt is a
    // field that cannot be read.
    std::optional<QString> field = QString();
    // Declared after pasteboard and field, which it refers to, so both already exist when it is
    // built.
    FieldKeys keys{pasteboard, field};
    std::shared_ptr<FakeAccessibleElement> target = std::make_shared<FakeAccessibleElement>();
    std::shared_ptr<AccessibleElement> focused;
    std::unique_ptr<ClipboardPaste> paste;
    QList<ClipboardPaste::Verdict> verdicts;
    // Set to each row's starting step so that limitPasses knows which limit to wait out.
    Step from = Step::settled;
};

// What may happen to a paste. Every step meets every one of them.
enum class Event {
    clipboardBecomesOurs,
    focusMoves,
    vGoesOut,
    keysAnswered,
    keyRefused,
    limitPasses,  // the step's own limit
    checkPasses,  // the time between two looks at the field or the clipboard
    userCopies,
    managerTakesTextOver,
    writeAnswered,
    newRound,
    copy,
    earlierPastesKeysAnswered,  // late, the answer to the keys of the paste taken over
    vPassedOnLate,
};

// Each Event must appear here, in name() and in happen(). The coverage test walks this array, so
// an event left out of it is never checked.
constexpr Event events[] = {Event::clipboardBecomesOurs, Event::focusMoves, Event::vGoesOut, Event::keysAnswered,
    Event::keyRefused, Event::limitPasses, Event::checkPasses, Event::userCopies, Event::managerTakesTextOver,
    Event::writeAnswered, Event::newRound, Event::copy, Event::earlierPastesKeysAnswered, Event::vPassedOnLate};

const char* name(Event event)
{
    // The switch covers every enumerator, so "?" comes back only for a value outside them.
    switch (event) {
    case Event::clipboardBecomesOurs:
        return "the clipboard becomes ours";
    case Event::focusMoves:
        return "the focus moves";
    case Event::vGoesOut:
        return "the route types the V";
    case Event::keysAnswered:
        return "the keys are answered";
    case Event::keyRefused:
        return "a key is refused";
    case Event::limitPasses:
        return "the step's limit passes";
    case Event::checkPasses:
        return "a check interval passes";
    case Event::userCopies:
        return "the user copies";
    case Event::managerTakesTextOver:
        return "a clipboard manager takes our text over";
    case Event::writeAnswered:
        return "our write is answered";
    case Event::newRound:
        return "a new round pastes";
    case Event::copy:
        return "the card's Copy";
    case Event::earlierPastesKeysAnswered:
        return "an earlier paste's keys are answered late";
    case Event::vPassedOnLate:
        return "the route passes the V on late";
    }
    return "?";
}

// The texts rows expect on the clipboard afterwards: the dictation, the user's copy, the second
// round's text, the earlier paste's text and another app's newer copy.
const QString dictation = QStringLiteral("Kiv works.");
const QString users = QStringLiteral("copied earlier");
const QString second = QStringLiteral("Second one.");
const QString earlier = QStringLiteral("An earlier one.");
const QString usersNewCopy = QStringLiteral("USER-NEW-COPY");

void advance(PasteTable& t, double seconds) { t.queue.advance(seconds); }

// How far limitPasses moves the clock from each step: just past the step's own limit, plus one
// check interval where the limit is noticed only on the next look. From waitingForOwnership that
// is ownershipWaitLimit + 0.05, and from judgingArrival it is restoreDeadline plus one
// restoreCheckInterval.
double limitOf(Step step)
{
    switch (step) {
    case Step::waitingForOwnership:
        return ClipboardPaste::ownershipWaitLimit + 0.05;
    case Step::keysBeforeV:
    case Step::keysAfterV:
        return ClipboardPaste::pasteDeliveryLimit;
    case Step::judgingArrival:
        return ClipboardPaste::restoreDeadline + ClipboardPaste::restoreCheckInterval;
    case Step::waitingForWriteAnswer:
    case Step::givenUpPuttingBack:
    case Step::settled:
        return ClipboardPaste::pendingWriteLimit + ClipboardPaste::restoreCheckInterval;
    }
    return 0;
}

// Events that change only the clipboard or the focus also move the clock one poll or check
// interval, because the paste notices them only when it next looks.
void happen(PasteTable& t, Event event)
{
    switch (event) {
    case Event::clipboardBecomesOurs:
        t.pasteboard.ownsAfterChecks = 0;
        advance(t, ClipboardPaste::ownershipPollInterval);
        break;
    case Event::focusMoves: {
        auto elsewhere = std::make_shared<FakeAccessibleElement>();
        elsewhere->identity = 2;
        t.focused = elsewhere;
        advance(t, ClipboardPaste::ownershipPollInterval);
        break;
    }
    case Event::vGoesOut:
        t.keys.typeHeldPaste();
        break;
    case Event::keysAnswered:
        t.keys.answerDelivery(true);
        break;
    case Event::keyRefused:
        t.keys.answerDelivery(false);
        break;
    case Event::limitPasses:
        advance(t, limitOf(t.from));
        break;
    case Event::checkPasses:
        advance(t, ClipboardPaste::restoreCheckInterval);
        break;
    case Event::userCopies:
        t.pasteboard.otherAppCopies(usersNewCopy);
        advance(t, ClipboardPaste::restoreCheckInterval);
        break;
    case Event::managerTakesTextOver:
        // Another app writes the dictation's own text, so the clipboard reads the same although it
        // no longer holds our write.
        t.pasteboard.otherAppCopies(dictation);
        advance(t, ClipboardPaste::restoreCheckInterval);
        break;
    case Event::writeAnswered:
        // Clears the late flag before answering the base fake's write, so writePending turns
        // false.
        t.pasteboard.pendingAfterKeys = false;
        t.pasteboard.answerWrite();
        advance(t, ClipboardPaste::restoreCheckInterval);
        break;
    case Event::newRound:
        // The second round's keys are typed and answered at once.
        t.keys.typesLater = false;
        t.keys.holdDelivery = false;
        t.start(2, second);
        break;
    case Event::copy:
        t.paste->takeOver();
        break;
    case Event::earlierPastesKeysAnswered:
        t.keys.answerEarlier(true);
        break;
    case Event::vPassedOnLate:
        t.keys.passVOnLate();
        break;
    }
}

// The verdict a row expects from its event: none, one saying the text arrived, or one saying it
// did not arrive and is offered.
enum class Said { none, arrived, offered };

// One rule: from a step, an event leads to a step, a verdict and the clipboard text afterwards.
// Optional checks cover a logged line and the V count, and a variant row scripts its event with
// its own action.
struct Transition {
    Step from;
    Event event;
    Step to;
    Said verdict;
    QString clipboard;      // its text afterwards
    const char* logged = nullptr;  // a line the transition logs
    int pastes = -1;        // V keys typed in all; -1: not checked
    const char* variant = nullptr;  // names a row whose event happens otherwise than as usual
    std::function<void(PasteTable&)> action = {};  // the event as this row has it happen
};

// Logged when a new round or the card's Copy takes over a paste whose arrival was not yet seen.
const char* const notSeen = "an earlier paste was not seen to arrive before the next one";

// Rows are grouped by starting step, and a step and event pair may have several rows. The row
// without an action uses happen(); the others name a variant and script the event. The coverage
// test needs at least one row for each pair.
const Transition transitions[] = {
    // settled: only a V passed on late or a new round reaches it
    {Step::settled, Event::clipboardBecomesOurs, Step::settled, Said::none, users},
    {Step::settled, Event::focusMoves, Step::settled, Said::none, users},
    {Step::settled, Event::vGoesOut, Step::settled, Said::none, users, nullptr, 1},
    {Step::settled, Event::keysAnswered, Step::settled, Said::none, users},
    {Step::settled, Event::keyRefused, Step::settled, Said::none, users},
    {Step::settled, Event::limitPasses, Step::settled, Said::none, users},
    {Step::settled, Event::checkPasses, Step::settled, Said::none, users},
    {Step::settled, Event::userCopies, Step::settled, Said::none, usersNewCopy},
    {Step::settled, Event::managerTakesTextOver, Step::settled, Said::none, dictation},
    {Step::settled, Event::writeAnswered, Step::settled, Said::none, users},
    {Step::settled, Event::newRound, Step::judgingArrival, Said::none, second},
    {Step::settled, Event::copy, Step::settled, Said::none, users},
    {Step::settled, Event::earlierPastesKeysAnswered, Step::settled, Said::none, users},
    {Step::settled, Event::vPassedOnLate, Step::settled, Said::none, users,
        "may have pasted the user's clipboard, not the dictation"},

    // waiting for ownership
    {Step::waitingForOwnership, Event::clipboardBecomesOurs, Step::keysBeforeV, Said::none, dictation},
    {Step::waitingForOwnership, Event::focusMoves, Step::waitingForOwnership, Said::none, dictation},
    {Step::waitingForOwnership, Event::focusMoves, Step::settled, Said::offered, users,
        "the focus moved before the paste", 0, "and the clipboard becomes ours",
        [](PasteTable& t) {
            // The focus moves to identity 2 before ownership comes, so when the clipboard becomes
            // ours the paste gives up without a V: offered, the user's copy back, 0 pastes.
            happen(t, Event::focusMoves);
            happen(t, Event::clipboardBecomesOurs);
        }},
    {Step::waitingForOwnership, Event::vGoesOut, Step::waitingForOwnership, Said::none, dictation, nullptr, 0},
    {Step::waitingForOwnership, Event::keysAnswered, Step::waitingForOwnership, Said::none, dictation},
    {Step::waitingForOwnership, Event::keyRefused, Step::waitingForOwnership, Said::none, dictation},
    {Step::waitingForOwnership, Event::limitPasses, Step::settled, Said::offered, users,
        "the clipboard did not become ours in time", 0},
    {Step::waitingForOwnership, Event::checkPasses, Step::waitingForOwnership, Said::none, dictation},
    {Step::waitingForOwnership, Event::userCopies, Step::waitingForOwnership, Said::none, usersNewCopy},
    {Step::waitingForOwnership, Event::managerTakesTextOver, Step::waitingForOwnership, Said::none, dictation},
    {Step::waitingForOwnership, Event::writeAnswered, Step::waitingForOwnership, Said::none, dictation},
    {Step::waitingForOwnership, Event::newRound, Step::waitingForOwnership, Said::offered, second, notSeen},
    {Step::waitingForOwnership, Event::copy, Step::settled, Said::offered, dictation, notSeen},
    {Step::waitingForOwnership, Event::earlierPastesKeysAnswered, Step::waitingForOwnership, Said::none, dictation},
    {Step::waitingForOwnership, Event::vPassedOnLate, Step::waitingForOwnership, Said::none, dictation},

    // keys before the V
    {Step::keysBeforeV, Event::clipboardBecomesOurs, Step::keysBeforeV, Said::none, dictation},
    {Step::keysBeforeV, Event::focusMoves, Step::keysBeforeV, Said::none, dictation},
    {Step::keysBeforeV, Event::vGoesOut, Step::keysAfterV, Said::none, dictation, nullptr, 1},
    {Step::keysBeforeV, Event::keysAnswered, Step::judgingArrival, Said::none, dictation},
    {Step::keysBeforeV, Event::keyRefused, Step::settled, Said::offered, users, "the paste keys could not be typed"},
    {Step::keysBeforeV, Event::limitPasses, Step::settled, Said::offered, users,
        "the paste keys did not reach the desktop in time", 0, "and the route types the V after it",
        [](PasteTable& t) {
            // The held V is typed only after the delivery limit has given the paste up. The row
            // still expects 0 pastes counted and the user's copy back.
            happen(t, Event::limitPasses);
            t.keys.typeHeldPaste();
        }},
    {Step::keysBeforeV, Event::checkPasses, Step::keysBeforeV, Said::none, dictation},
    {Step::keysBeforeV, Event::userCopies, Step::keysBeforeV, Said::none, usersNewCopy},
    {Step::keysBeforeV, Event::userCopies, Step::settled, Said::offered, usersNewCopy, "the clipboard holds a newer copy",
        0, "and the route, asking before the V, leaves it out",
        [](PasteTable& t) {
            // The user copies while the V is held, then the route types the V and refuses it. The
            // paste is offered, and the user's newer copy stays on the clipboard instead of the
            // older copy being put back over it.
            happen(t, Event::userCopies);
            t.keys.typeHeldPaste();
            t.keys.answerDelivery(false);
        }},
    {Step::keysBeforeV, Event::managerTakesTextOver, Step::keysBeforeV, Said::none, dictation},
    {Step::keysBeforeV, Event::writeAnswered, Step::keysBeforeV, Said::none, dictation},
    {Step::keysBeforeV, Event::newRound, Step::judgingArrival, Said::offered, second, notSeen, 1},
    {Step::keysBeforeV, Event::copy, Step::settled, Said::offered, dictation, notSeen, 0},
    {Step::keysBeforeV, Event::earlierPastesKeysAnswered, Step::keysBeforeV, Said::none, dictation},
    {Step::keysBeforeV, Event::vPassedOnLate, Step::keysBeforeV, Said::none, dictation},

    // keys after the V
    {Step::keysAfterV, Event::clipboardBecomesOurs, Step::keysAfterV, Said::none, dictation},
    {Step::keysAfterV, Event::focusMoves, Step::keysAfterV, Said::none, dictation},
    {Step::keysAfterV, Event::vGoesOut, Step::keysAfterV, Said::none, dictation, nullptr, 1},
    {Step::keysAfterV, Event::keysAnswered, Step::judgingArrival, Said::none, dictation},
    {Step::keysAfterV, Event::keyRefused, Step::judgingArrival, Said::none, dictation,
        "the keys from the V on were not all answered"},
    {Step::keysAfterV, Event::limitPasses, Step::keysAfterV, Said::none, dictation,
        "the paste keys are late, but the V went out"},
    {Step::keysAfterV, Event::checkPasses, Step::keysAfterV, Said::none, dictation},
    {Step::keysAfterV, Event::userCopies, Step::keysAfterV, Said::none, usersNewCopy},
    {Step::keysAfterV, Event::managerTakesTextOver, Step::keysAfterV, Said::none, dictation},
    {Step::keysAfterV, Event::writeAnswered, Step::keysAfterV, Said::none, dictation},
    {Step::keysAfterV, Event::newRound, Step::judgingArrival, Said::offered, second, notSeen, 2},
    {Step::keysAfterV, Event::copy, Step::settled, Said::offered, dictation, notSeen},
    {Step::keysAfterV, Event::earlierPastesKeysAnswered, Step::keysAfterV, Said::none, dictation},
    {Step::keysAfterV, Event::vPassedOnLate, Step::keysAfterV, Said::none, dictation},

    // judging arrival
    {Step::judgingArrival, Event::clipboardBecomesOurs, Step::judgingArrival, Said::none, dictation},
    {Step::judgingArrival, Event::focusMoves, Step::judgingArrival, Said::none, dictation},
    {Step::judgingArrival, Event::vGoesOut, Step::judgingArrival, Said::none, dictation, nullptr, 1},
    {Step::judgingArrival, Event::keysAnswered, Step::judgingArrival, Said::none, dictation},
    {Step::judgingArrival, Event::keyRefused, Step::judgingArrival, Said::none, dictation},
    {Step::judgingArrival, Event::limitPasses, Step::settled, Said::arrived, users},
    {Step::judgingArrival, Event::limitPasses, Step::settled, Said::offered, users, "the paste did not arrive", -1,
        "the field reads as before",
        [](PasteTable& t) {
            *t.field = QString();  // as before the paste
            // In the plain row FieldKeys has appended the clipboard's text to the field, which
            // reads as arrived. Emptying the field again makes it read as before the paste, so the
            // verdict is offered.
            happen(t, Event::limitPasses);
        }},
    {Step::judgingArrival, Event::limitPasses, Step::settled, Said::offered, users, nullptr, -1,
        "nobody read the clipboard",
        [](PasteTable& t) {
            // The field cannot be read and nothing took from the pasteboard: offered, with no log
            // line checked.
            t.field.reset();
            t.pasteboard.taken = false;
            happen(t, Event::limitPasses);
        }},
    {Step::judgingArrival, Event::limitPasses, Step::settled, Said::arrived, users, nullptr, -1,
        "an unreadable field, read by the focused window's client",
        [](PasteTable& t) {
            // The field cannot be read and the reader is left as the fake sets it; this row
            // expects arrived.
            t.field.reset();
            happen(t, Event::limitPasses);
        }},
    {Step::judgingArrival, Event::limitPasses, Step::settled, Said::offered, users, "the paste did not arrive", -1,
        "an unreadable field, read only by a clipboard manager",
        [](PasteTable& t) {
            // When the only reader is others, the read does not count as arrival: offered.
            t.field.reset();
            t.pasteboard.reader = Reader::others;
            happen(t, Event::limitPasses);
        }},
    {Step::judgingArrival, Event::limitPasses, Step::settled, Said::arrived, users, nullptr, -1,
        "an unreadable field, read since the V by a client nobody can name",
        [](PasteTable& t) {
            // An unknown reader since the V counts as arrival.
            t.field.reset();
            t.pasteboard.reader = Reader::unknown;
            happen(t, Event::limitPasses);
        }},
    {Step::judgingArrival, Event::checkPasses, Step::settled, Said::arrived, users},
    {Step::judgingArrival, Event::userCopies, Step::settled, Said::arrived, usersNewCopy,
        "the clipboard holds a newer copy"},
    {Step::judgingArrival, Event::managerTakesTextOver, Step::settled, Said::arrived, users},
    {Step::judgingArrival, Event::writeAnswered, Step::settled, Said::arrived, users},
    {Step::judgingArrival, Event::newRound, Step::judgingArrival, Said::arrived, second},
    {Step::judgingArrival, Event::newRound, Step::judgingArrival, Said::offered, second, notSeen, -1,
        "an unreadable field, read only by a clipboard manager",
        [](PasteTable& t) {
            // The same unreadable field, read only by others, and then a new round takes the paste
            // over. The round-1 verdict is offered and logs notSeen.
            t.field.reset();
            t.pasteboard.reader = Reader::others;
            happen(t, Event::newRound);
        }},
    {Step::judgingArrival, Event::copy, Step::settled, Said::arrived, dictation},
    {Step::judgingArrival, Event::copy, Step::settled, Said::offered, dictation, notSeen, -1,
        "an unreadable field, read only by a clipboard manager",
        [](PasteTable& t) {
            // As in the row above, but the card's Copy takes the paste over.
            t.field.reset();
            t.pasteboard.reader = Reader::others;
            happen(t, Event::copy);
        }},
    {Step::judgingArrival, Event::earlierPastesKeysAnswered, Step::judgingArrival, Said::none, dictation},
    {Step::judgingArrival, Event::vPassedOnLate, Step::judgingArrival, Said::none, dictation},

    // waiting for our write's answer: arrived, and said so already
    {Step::waitingForWriteAnswer, Event::clipboardBecomesOurs, Step::waitingForWriteAnswer, Said::none, dictation},
    {Step::waitingForWriteAnswer, Event::focusMoves, Step::waitingForWriteAnswer, Said::none, dictation},
    {Step::waitingForWriteAnswer, Event::vGoesOut, Step::waitingForWriteAnswer, Said::none, dictation, nullptr, 1},
    {Step::waitingForWriteAnswer, Event::keysAnswered, Step::waitingForWriteAnswer, Said::none, dictation},
    {Step::waitingForWriteAnswer, Event::keyRefused, Step::waitingForWriteAnswer, Said::none, dictation},
    {Step::waitingForWriteAnswer, Event::limitPasses, Step::settled, Said::none, users,
        "the clipboard did not answer our write in time", -1, "and the write is answered after it",
        [](PasteTable& t) {
            // The write limit gives up first, and the late answer that follows changes nothing:
            // the paste stays settled with the user's copy.
            happen(t, Event::limitPasses);
            t.pasteboard.pendingAfterKeys = false;
        }},
    {Step::waitingForWriteAnswer, Event::checkPasses, Step::waitingForWriteAnswer, Said::none, dictation},
    {Step::waitingForWriteAnswer, Event::userCopies, Step::waitingForWriteAnswer, Said::none, usersNewCopy},
    {Step::waitingForWriteAnswer, Event::managerTakesTextOver, Step::waitingForWriteAnswer, Said::none, dictation},
    {Step::waitingForWriteAnswer, Event::writeAnswered, Step::settled, Said::none, users},
    {Step::waitingForWriteAnswer, Event::newRound, Step::judgingArrival, Said::none, second},
    {Step::waitingForWriteAnswer, Event::copy, Step::settled, Said::none, dictation},
    {Step::waitingForWriteAnswer, Event::earlierPastesKeysAnswered, Step::waitingForWriteAnswer, Said::none, dictation},
    {Step::waitingForWriteAnswer, Event::vPassedOnLate, Step::waitingForWriteAnswer, Said::none, dictation},

    // given up, putting back: offered, and said so already; our write is still on its way
    {Step::givenUpPuttingBack, Event::clipboardBecomesOurs, Step::givenUpPuttingBack, Said::none, users},
    {Step::givenUpPuttingBack, Event::focusMoves, Step::givenUpPuttingBack, Said::none, users},
    {Step::givenUpPuttingBack, Event::vGoesOut, Step::givenUpPuttingBack, Said::none, users, nullptr, 0},
    {Step::givenUpPuttingBack, Event::keysAnswered, Step::givenUpPuttingBack, Said::none, users},
    {Step::givenUpPuttingBack, Event::keyRefused, Step::givenUpPuttingBack, Said::none, users},
    {Step::givenUpPuttingBack, Event::limitPasses, Step::settled, Said::none, users,
        "the clipboard did not answer our write in time"},
    {Step::givenUpPuttingBack, Event::checkPasses, Step::givenUpPuttingBack, Said::none, users},
    {Step::givenUpPuttingBack, Event::userCopies, Step::givenUpPuttingBack, Said::none, usersNewCopy},
    {Step::givenUpPuttingBack, Event::managerTakesTextOver, Step::givenUpPuttingBack, Said::none, dictation},
    {Step::givenUpPuttingBack, Event::writeAnswered, Step::settled, Said::none, users, nullptr, -1,
        "a second later, and the put-back's own write answered too",
        [](PasteTable& t) {
            // One second later, both our write and the put-back's own write are answered, and the
            // paste settles with no further verdict.
            advance(t, 1.0);
            happen(t, Event::writeAnswered);
            t.pasteboard.answerWrite();
        }},
    {Step::givenUpPuttingBack, Event::newRound, Step::waitingForOwnership, Said::none, users},
    {Step::givenUpPuttingBack, Event::newRound, Step::judgingArrival, Said::none, second, nullptr, -1,
        "once our write was answered and the clipboard answers at once",
        [](PasteTable& t) {
            // With our write answered and the clipboard no longer late, the new round owns the
            // clipboard at once and goes straight to judging arrival. The plain row for this pair
            // waits for ownership instead.
            t.pasteboard.answerWrite();
            t.pasteboard.answersLate = false;
            happen(t, Event::newRound);
        }},
    {Step::givenUpPuttingBack, Event::copy, Step::settled, Said::none, users},
    // The earlier paste's text is what the clipboard holds while our write is on its way.
    {Step::givenUpPuttingBack, Event::earlierPastesKeysAnswered, Step::givenUpPuttingBack, Said::none, earlier},
    {Step::givenUpPuttingBack, Event::vPassedOnLate, Step::givenUpPuttingBack, Said::none, users},
};

}  // namespace

// Each rule of the paste is one transition: from a step, an event leads to the next step, a
// verdict (or none) and the clipboard as it is left. Every step meets every event.
TEST_F(PasteTable, EachStepAnswersEveryEvent)
{
    // Relies on the steps' values running without gaps from zero to givenUpPuttingBack; a step
    // valued above it would not be checked for coverage.
    for (int s = 0; s <= int(Step::givenUpPuttingBack); ++s)
        for (const Event event : events)
            EXPECT_TRUE(std::any_of(std::begin(transitions), std::end(transitions),
                [&](const Transition& row) { return int(row.from) == s && row.event == event; }))
                << "no row for " << ClipboardPaste::name(Step(s)) << " × " << name(event);

    // Each row starts with a fresh pasteboard holding the user's copy, keys with no count and no
    // held or owed callbacks, an empty readable field and the focus on the target.
    for (const Transition& row : transitions) {
        SCOPED_TRACE(std::string(ClipboardPaste::name(row.from)) + " × " + name(row.event)
            + (row.variant ? std::string(", ") + row.variant : std::string()));
        pasteboard = LatePasteboard();
        pasteboard.contents = {usersCopy()};
        keys.pastes = 0;
        keys.heldPaste = {};
        keys.pendingDelivery = {};
        keys.earlierDelivery = {};
        keys.latePassOn = {};
        field = QString();
        focused = target;
        from = row.from;
        // Only earlierPastesKeysAnswered rows need an earlier paste whose answer is still owed.
        ASSERT_NO_FATAL_FAILURE(reach(row.from, row.event == Event::earlierPastesKeysAnswered));
        // Captured after reach, so lines logged on the way to the step cannot satisfy the row's
        // logged text.
        TestSupport::LogCapture lines;
        // A row's action, when present, replaces the plain event.
        if (row.action)
            row.action(*this);
        else
            happen(*this, row.event);
        EXPECT_EQ(paste->step(), row.to) << ClipboardPaste::name(paste->step());
        // A verdict always belongs to the round-1 paste and its dictation, even when a new round
        // causes it. takenOver is expected exactly when the event is a new round or the card's
        // Copy.
        switch (row.verdict) {
        case Said::none:
            EXPECT_TRUE(verdicts.isEmpty()) << verdicts.size() << " verdicts";
            break;
        case Said::arrived:
        case Said::offered:
            ASSERT_EQ(verdicts.size(), 1);
            EXPECT_EQ(verdicts[0].arrived, row.verdict == Said::arrived);
            EXPECT_EQ(verdicts[0].round, 1);
            EXPECT_EQ(verdicts[0].text, dictation);
            EXPECT_EQ(verdicts[0].takenOver, row.event == Event::newRound || row.event == Event::copy);
            break;
        }
        EXPECT_EQ(pasteboard.text(), row.clipboard);
        // When the user's copy is expected, every entry must be back, the image included, and not
        // only the text.
        if (row.clipboard == users) {
            EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{usersCopy()});
        }
        if (row.logged) {
            EXPECT_TRUE(lines.contains(QString::fromUtf8(row.logged))) << lines.lines().join('\n').toStdString();
        }
        if (row.pastes >= 0) {
            EXPECT_EQ(keys.pastes, row.pastes);
        }
        // Ends this row's paste before the next row builds another with make().
        paste.reset();
    }
}

// A V passed on while the paste is still judged, or given up with the clipboard not yet back,
// pastes the dictation: no wrong paste to report.
TEST_F(PasteTable, AVPassedOnLateIsReportedOnlyOnceTheClipboardWentBack)
{
    for (const Step step : {Step::keysAfterV, Step::judgingArrival}) {
        SCOPED_TRACE(ClipboardPaste::name(step));
        // reach() does not clear latePassOn, so it is reset here for each step.
        keys.latePassOn = {};
        ASSERT_NO_FATAL_FAILURE(reach(step));
        TestSupport::LogCapture lines;
        keys.passVOnLate();
        // From settled the same event logs "may have pasted the user's clipboard"; here the
        // clipboard still holds the dictation, so that line must not appear.
        EXPECT_FALSE(lines.contains(QStringLiteral("may have pasted")));
        paste.reset();
    }
}

// The user's clipboard never stays holding a dictation: a paste under way when its owner goes
// puts it back at once.
TEST_F(PasteTable, APasteUnderWayPutsTheClipboardBackWhenItGoes)
{
    // At each of these steps the clipboard holds the dictation per the table. Destroying the paste
    // there must bring back every entry of the user's copy and leave no timer on the queue.
    for (const Step step : {Step::waitingForOwnership, Step::keysBeforeV, Step::judgingArrival}) {
        SCOPED_TRACE(ClipboardPaste::name(step));
        pasteboard = LatePasteboard();
        pasteboard.contents = {usersCopy()};
        ASSERT_NO_FATAL_FAILURE(reach(step));
        paste.reset();
        EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{usersCopy()});
        EXPECT_EQ(queue.pendingCount(), 0u) << "a timer of the paste outlived it";
    }
}

// A text held for a later round's card ends with that round: offered when it leaves the card free,
// given up (and said so) when it ends on a card of its own, when another round begins first, or
// when a second text comes to be held.
TEST_F(PasteTable, AHeldTextEndsWithItsBlockingRound)
{
    make();
    TestSupport::LogCapture lines;
    // Held for round 2: the end of round 1 leaves it in place, and the end of round 2 with true
    // hands the text back and drops it.
    paste->holdUndelivered(QStringLiteral("First one."), 2);
    EXPECT_EQ(paste->blockingRoundEnded(1, true), std::nullopt) << "another round's end is not its";
    EXPECT_EQ(paste->blockingRoundEnded(2, true), std::optional(QStringLiteral("First one.")));
    EXPECT_FALSE(paste->holdsUndelivered());

    // Ending its round with false gives the text up with a log line instead of handing it back.
    paste->holdUndelivered(QStringLiteral("First one."), 3);
    EXPECT_EQ(paste->blockingRoundEnded(3, false), std::nullopt);
    EXPECT_FALSE(paste->holdsUndelivered());
    EXPECT_TRUE(lines.contains(QStringLiteral("no longer offered to copy: the round after it ended on a card of its own")));

    paste->holdUndelivered(QStringLiteral("First one."), 4);
    // Holding a second text gives up the first and logs it. giveUpHeld then drops the second, so
    // the end of round 4 hands back nothing.
    paste->holdUndelivered(QStringLiteral("Second one."), 4);
    EXPECT_TRUE(lines.contains(QStringLiteral("no longer offered to copy: another paste that did not arrive is held")));
    paste->giveUpHeld(QStringLiteral("another dictation began"));
    EXPECT_FALSE(paste->holdsUndelivered());
    EXPECT_EQ(paste->blockingRoundEnded(4, true), std::nullopt);
    // Three give-ups in all: at the end of round 3, at the second hold and at giveUpHeld. Handing
    // the text back in round 2 logs none.
    EXPECT_EQ(lines.lines().filter(QStringLiteral("no longer offered to copy")).size(), 3);
}
