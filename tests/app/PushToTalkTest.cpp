/*
 * Tests PushToTalk, which turns dictation-key gestures, a saved activation hotkey, a menu toggle
 * and command-line commands into starts and stops of a dictation. The fixture wires it to a fake
 * control, a fake key-event source and a fake main queue, and builds an OverlayPresenter on a fake
 * panel. The PushToTalk hooks append "cue", "shift-start" or "shift-stop" to events, so tests can
 * check the exact order of side effects. Gestures are either fed straight to handleFnGesture or
 * produced by the real FnKeyService from flag changes on the fake keys after registerFnKey. Typing
 * and escape monitors act only after registerKeyMonitors. A stop completes later, through
 * control.finishStop with an outcome.
 */
#include "FakeDictationControl.h"
#include "FakeKeyEvents.h"
#include "FakeMainQueue.h"
#include "TestSupport.h"
#include "app/OverlayPresenter.h"
#include "app/PushToTalk.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "system/ActivationHotkey.h"
#include "system/HotkeyService.h"
#include "vocabulary/KeyCodes.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using State = VoiceSession::State;
using Gesture = FnKeyService::Gesture;
using Outcome = DictationControl::Outcome;

struct PushToTalkTest : ::testing::Test {
    // Shared defaults are reset both before and after each test, so a hotkey saved through
    // ActivationHotkey in one test does not carry into the next.
    PushToTalkTest() { TestSupport::resetDefaults(); }
    ~PushToTalkTest() override { TestSupport::resetDefaults(); }

    // Each hook only appends its tag, so a test can compare the full sequence of hook calls.
    PushToTalk::Hooks hooks()
    {
        return {[this] { events << QStringLiteral("cue"); }, [this] { events << QStringLiteral("shift-start"); },
            [this] { events << QStringLiteral("shift-stop"); }};
    }

    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(QStringLiteral("d.json"))};
    FakeMainQueue queue;
    FakeKeyEvents keys;
    FakeDictationControl control;
    FakeOverlayPanel panel;
    OverlayPresenter overlay{control, &panel, defaults, queue};
    QStringList events;
    // ptt is declared after overlay and events because it is constructed from the overlay and from
    // hooks whose lambdas append to events.
    PushToTalk ptt{control, overlay, hooks(), keys, queue};
    FakeVoiceSession& session = control.fake;

    // The dictation key held past the moment a dictation begins.
    void hold()
    {
        // A holdStart alone starts nothing. The dictation begins only once the chord window has
        // passed with no other key, so hold() advances the queue by exactly that window.
        ptt.handleFnGesture(Gesture::holdStart);
        queue.advance(PushToTalk::chordWindow);
    }
};

// Builds a key event from a code, characters and source user data only; modifier flags stay at
// KeyEvent's default unless a caller sets them.
KeyEvent typed(quint16 keyCode, const QString& characters, qint64 userData = 0)
{
    KeyEvent event;
    event.keyCode = keyCode;
    event.characters = characters;
    event.sourceUserData = userData;
    return event;
}

// Holding cancels the pending notice and tap-hint timers, resets the session, starts one
// dictation, runs the cue hook before shift-start, shows the card once and arms the idle check.
TEST_F(PushToTalkTest, HoldStartsListeningShowsTheCardAndTheShiftTap)
{
    session.setNotice(VoiceSession::Notice{QStringLiteral("old"), {}});
    overlay.scheduleNoticeDismissal(2.5);
    overlay.scheduleTapHintDismissal(2.0);
    hold();
    EXPECT_FALSE(overlay.hasNoticeDismissal());
    EXPECT_FALSE(overlay.hasTapHintDismissal());
    EXPECT_GE(session.resets, 1);
    EXPECT_EQ(control.starts, 1);
    EXPECT_EQ(events, (QStringList{QStringLiteral("cue"), QStringLiteral("shift-start")}));
    EXPECT_EQ(panel.calls, QStringList{QStringLiteral("show")});
    EXPECT_TRUE(overlay.hasIdleDismissal());
}

// When the start leaves the microphone blocked or the session in error, the card is shown and made
// key, the prepared audio is dropped and shift-start never runs. The following release stops
// nothing and leaves the card up.
TEST_F(PushToTalkTest, PressIntoBlockedMicrophoneOrErrorWaitsForTheUser)
{
    const std::function<void(FakeVoiceSession&)> starts[] = {
        [](FakeVoiceSession& s) { s.setMicBlockedDeviceName(QStringLiteral("AirPods")); },
        [](FakeVoiceSession& s) { s.setState(State::makeError(QStringLiteral("No microphone"))); },
    };
    for (const auto& start : starts) {
        events.clear();
        panel.calls.clear();
        control.stops = 0;
        // onStart runs inside the fake start, putting the session into the failing state as a real
        // start would.
        control.onStart = start;
        hold();
        // What the microphone heard since the press is not kept for a recording that never began.
        EXPECT_FALSE(control.prepared);
        EXPECT_EQ(panel.calls, (QStringList{QStringLiteral("show"), QStringLiteral("makeKey")}));
        EXPECT_FALSE(events.contains(QStringLiteral("shift-start")));
        // The release changes nothing.
        ptt.handleFnGesture(Gesture::holdEnd);
        EXPECT_EQ(control.stops, 0);
        EXPECT_TRUE(panel.visible);
    }
}

// The outcome passed to finishStop decides the card. needsCopy and showInfo keep it shown.
// transient keeps it shown and arms the notice fade. inserted and dismissed remove it at once with
// hideImmediately.
TEST_F(PushToTalkTest, ReleaseOutcomeDecidesTheCard)
{
    struct Case {
        Outcome outcome;
        bool visibleAfter;
        QString lastCall;
        bool noticeTimer;
    };
    const Case cases[] = {
        {Outcome::needsCopy, true, QStringLiteral("show"), false},
        {Outcome::showInfo, true, QStringLiteral("show"), false},
        {Outcome::transient, true, QStringLiteral("show"), true},
        {Outcome::inserted, false, QStringLiteral("hideImmediately"), false},
        {Outcome::dismissed, false, QStringLiteral("hideImmediately"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.outcome));
        hold();
        events.clear();
        ptt.handleFnGesture(Gesture::holdEnd);
        EXPECT_EQ(events, QStringList{QStringLiteral("shift-stop")});
        ASSERT_TRUE(control.pendingStop);
        EXPECT_TRUE(panel.visible);  // nothing changes until the round is over
        control.finishStop(c.outcome);
        EXPECT_EQ(panel.visible, c.visibleAfter);
        EXPECT_EQ(panel.calls.last(), c.lastCall);
        EXPECT_EQ(overlay.hasNoticeDismissal(), c.noticeTimer);
        // Drops the notice timer from the transient case so it cannot fire into the next case.
        overlay.cancelNoticeDismissal();
    }
}

// After a transient outcome the card stays 2.5 s: it is visible at 2.4, and at 2.5 it is hidden
// and the notice cleared.
TEST_F(PushToTalkTest, TransientNoticeStaysTwoAndAHalfSeconds)
{
    hold();
    ptt.handleFnGesture(Gesture::holdEnd);
    session.setNotice(VoiceSession::Notice{QStringLiteral("Didn't catch that"), {}});
    control.finishStop(Outcome::transient);
    queue.advance(2.4);
    EXPECT_TRUE(panel.visible);
    queue.advance(0.1);
    EXPECT_FALSE(panel.visible);
    EXPECT_FALSE(session.notice().has_value());
}

// Right Ctrl with another key is the user's own shortcut (Right Ctrl + C, + arrows): it plays no
// cue, shows no card, starts no recording and brings up no tap hint. Right Ctrl held alone begins
// a dictation once no other key joined it within the chord window. Driven through the recogniser.
TEST_F(PushToTalkTest, ShortcutsWithTheDictationKeyShowNothingAndAHoldStillDictates)
{
    // Both registrations are made, so these cases go through the real recogniser and key monitors
    // rather than calling handleFnGesture directly.
    ptt.registerFnKey();
    ptt.registerKeyMonitors();
    const quint64 fn = ModifierFlag::function;
    const auto fnDown = [&] {
        keys.changeFlags(fn, VirtualKey::function);
        // runPending lets the recogniser's queued handling of the flag change run before the test
        // goes on.
        queue.runPending();
    };
    const auto fnUp = [&] {
        keys.changeFlags(0, VirtualKey::function);
        queue.runPending();
    };
    const struct {
        const char* name;
        quint16 key;
        QString characters;
        double keyAfter;    // seconds after the press
        double releaseAfter;
        bool keyBeforePressIsSeen;  // read in one go with the press, before it was reported
    } shortcuts[] = {
        {"Right Ctrl + C, quick", VirtualKey::c, QStringLiteral("c"), 0.05, 0.15, false},
        {"Right Ctrl + C, held long", VirtualKey::c, QStringLiteral("c"), 0.1, 0.9, false},
        {"Right Ctrl + left arrow", VirtualKey::leftArrow, QString(), 0.29, 0.5, false},
        {"Right Ctrl + down arrow, read together", VirtualKey::downArrow, QString(), 0.0, 0.6, true},
    };
    for (const auto& c : shortcuts) {
        SCOPED_TRACE(c.name);
        const int drops = control.preparedDrops;
        KeyEvent key = typed(c.key, c.characters);
        key.modifierFlags = fn;
        // Here the flag change and the key are both delivered before any queued work runs, so the
        // key reaches the recogniser in the same batch as the press.
        if (c.keyBeforePressIsSeen) {
            keys.changeFlags(fn, VirtualKey::function);
            keys.deliver(key);
            queue.runPending();
        } else {
            fnDown();
            // The microphone hears from the press on, with nothing shown or played.
            EXPECT_TRUE(control.prepared);
            queue.advance(c.keyAfter);
            EXPECT_TRUE(events.isEmpty());
            EXPECT_TRUE(panel.calls.isEmpty());
            keys.deliver(key);
            // The shortcut drops it at once.
            EXPECT_FALSE(control.prepared);
            EXPECT_EQ(control.preparedDrops, drops + 1);
        }
        // Release times count from the press, so only the rest of the wait is added. For example,
        // 0.9 − 0.1 leaves 0.8 s for the long hold. In the read-together case keyAfter is 0, so
        // the whole 0.6 s passes.
        queue.advance(c.releaseAfter - c.keyAfter);
        fnUp();
        // Waiting past the tap confirmation window shows that a press that carried a key is never
        // later treated as a tap.
        queue.advance(FnKeyService::tapConfirmWindow + 0.1);
        EXPECT_TRUE(events.isEmpty()) << events.join(QLatin1Char(',')).toStdString();
        EXPECT_TRUE(panel.calls.isEmpty()) << panel.calls.join(QLatin1Char(',')).toStdString();
        EXPECT_EQ(control.starts, 0);
        // Zero resets, starts and stops show that no part of the start path ran for any shortcut.
        EXPECT_EQ(session.resets, 0);
        EXPECT_EQ(control.stops, 0);
        EXPECT_FALSE(session.isTapHintShowing());
        EXPECT_FALSE(control.prepared);
    }

    // Held alone: the microphone hears from the press, nothing else happens until the window has
    // passed, then cue, card, and the recording that keeps what was heard.
    const int drops = control.preparedDrops;
    fnDown();
    EXPECT_TRUE(control.prepared);
    // Just under the window nothing is shown or started. The final 0.01 s crosses it, and the
    // prepared audio passes into the recording instead of being dropped, so preparedDrops is
    // unchanged.
    queue.advance(PushToTalk::chordWindow - 0.01);
    EXPECT_TRUE(events.isEmpty());
    EXPECT_TRUE(panel.calls.isEmpty());
    EXPECT_EQ(control.starts, 0);
    queue.advance(0.01);
    EXPECT_FALSE(control.prepared);
    EXPECT_EQ(control.preparedDrops, drops);
    EXPECT_EQ(events, (QStringList{QStringLiteral("cue"), QStringLiteral("shift-start")}));
    EXPECT_EQ(panel.calls, QStringList{QStringLiteral("show")});
    EXPECT_EQ(control.starts, 1);
    queue.advance(1.0);
    fnUp();
    // Releasing a held dictation asks for one stop, which stays pending until finishStop is
    // called.
    EXPECT_EQ(control.stops, 1);
    EXPECT_TRUE(control.pendingStop);
}

// A quick tap shows nothing until it is known to be a tap: then the hint, and nothing else.
TEST_F(PushToTalkTest, TapShowsOnlyTheHint)
{
    // Only the key recogniser is needed for a tap. A 0.2 s press and release shows nothing and
    // cancels nothing at release. The microphone was prepared once and then let go. The hint and
    // its card appear only once tapConfirmWindow has passed.
    ptt.registerFnKey();
    keys.changeFlags(ModifierFlag::function, VirtualKey::function);
    queue.runPending();
    queue.advance(0.2);
    keys.changeFlags(0, VirtualKey::function);
    queue.runPending();
    EXPECT_TRUE(panel.calls.isEmpty());
    EXPECT_TRUE(session.cancelReasons.isEmpty());
    // A press too short for a dictation keeps nothing it heard.
    EXPECT_EQ(control.prepares, 1);
    EXPECT_FALSE(control.prepared);
    queue.advance(FnKeyService::tapConfirmWindow);
    EXPECT_TRUE(session.isTapHintShowing());
    EXPECT_EQ(panel.calls, QStringList{QStringLiteral("show")});
    EXPECT_TRUE(events.isEmpty());
    EXPECT_EQ(control.starts, 0);
}

// A release reported after the dictation began (its decision ran first) still ends it at once.
TEST_F(PushToTalkTest, QuickReleaseCancelsAndHidesWithoutFade)
{
    hold();
    events.clear();
    // quickRelease on a started dictation runs shift-stop, cancels with "quick-release" and hides
    // at once without ever calling stop.
    ptt.handleFnGesture(Gesture::quickRelease);
    EXPECT_EQ(events, QStringList{QStringLiteral("shift-stop")});
    EXPECT_EQ(session.cancelReasons, QStringList{QStringLiteral("quick-release")});
    EXPECT_EQ(panel.calls.last(), QStringLiteral("hideImmediately"));
    EXPECT_EQ(control.stops, 0);
}

TEST_F(PushToTalkTest, SingleTapShowsHintForTwoSecondsAndAPressCancelsItsTimer)
{
    // The tap hint lasts 2 s: it is visible at 1.9 and gone, with its card, at 2.0.
    ptt.handleFnGesture(Gesture::singleTap);
    EXPECT_TRUE(session.isTapHintShowing());
    EXPECT_TRUE(panel.visible);
    queue.advance(1.9);
    EXPECT_TRUE(panel.visible);
    queue.advance(0.1);
    EXPECT_FALSE(session.isTapHintShowing());
    EXPECT_FALSE(panel.visible);

    ptt.handleFnGesture(Gesture::singleTap);
    queue.advance(1.0);
    // holdStart one second into the second hint cancels that hint's timer, which would have fired
    // at 2.0. The 1.5 s wait also runs past the chord window, so the session is listening by the
    // check.
    ptt.handleFnGesture(Gesture::holdStart);
    queue.advance(1.5);  // past the hint's end: the dictation's card stays
    EXPECT_TRUE(panel.visible);
    EXPECT_EQ(session.state().kind, State::listening);
}

TEST_F(PushToTalkTest, ShiftCyclesModesOnlyWhileListening)
{
    const QList<DictationMode> cycle = DictationMode::cycle();
    hold();
    // Each cycleMode while listening moves to the next mode. The expected index is i % 4, so the
    // fourth call wraps back to index 0. Once transcribing, cycleMode leaves the mode where it is.
    for (int i = 1; i <= 4; ++i) {
        ptt.cycleMode();
        EXPECT_EQ(session.selectedMode(), cycle.at(i % 4));
    }
    session.setState(State::makeTranscribing());
    ptt.cycleMode();
    EXPECT_EQ(session.selectedMode(), cycle.at(0));
}

TEST_F(PushToTalkTest, TypingElsewhereCancelsOnlyRealKeysWhileListening)
{
    ptt.registerKeyMonitors();
    hold();
    struct Case {
        const char* name;
        KeyEvent event;
    };
    // These must not cancel: an event carrying the synthetic marker used for the app's own paste,
    // the fn key itself, and a modifier key with no characters.
    const Case ignored[] = {
        {"our own paste", typed(VirtualKey::v, QStringLiteral("v"), KeyEvents::syntheticMarker)},
        {"fn", typed(VirtualKey::function, QStringLiteral("x"))},
        {"modifier only", typed(VirtualKey::shift, QString())},
    };
    for (const Case& c : ignored) {
        SCOPED_TRACE(c.name);
        keys.deliver(c.event);
        EXPECT_TRUE(session.cancelReasons.isEmpty());
        EXPECT_EQ(session.state().kind, State::listening);
    }
    keys.deliver(typed(VirtualKey::a, QStringLiteral("a")));
    // A real key cancels with a reason that carries the key code, and the card fades out with
    // "hide" rather than hideImmediately.
    EXPECT_EQ(session.cancelReasons, QStringList{QStringLiteral("typing key=0")});
    EXPECT_FALSE(panel.visible);
    EXPECT_EQ(panel.calls.last(), QStringLiteral("hide"));

    // Not listening: typing is the user's business.
    session.cancelReasons.clear();
    session.setState(State::makeTranscribing());
    keys.deliver(typed(VirtualKey::k, QStringLiteral("k")));
    EXPECT_TRUE(session.cancelReasons.isEmpty());
}

TEST_F(PushToTalkTest, EscapeMonitorDismissesOnlyAVisibleCard)
{
    ptt.registerKeyMonitors();
    session.setState(State::makeListening());
    keys.deliver(typed(VirtualKey::escape, QStringLiteral("\x1b")));
    EXPECT_TRUE(session.cancelReasons.isEmpty());

    hold();
    keys.deliver(typed(VirtualKey::escape, QStringLiteral("\x1b")));
    EXPECT_EQ(session.cancelReasons, QStringList{QStringLiteral("escape")});
    EXPECT_FALSE(panel.visible);
}

TEST_F(PushToTalkTest, MenuEntryStartsAndStops)
{
    // The first toggle starts listening and the second asks for a stop. The card goes away only
    // when that stop finishes as inserted.
    ptt.toggleMenuDictation();
    EXPECT_EQ(session.state().kind, State::listening);
    EXPECT_EQ(control.stops, 0);
    ptt.toggleMenuDictation();
    EXPECT_EQ(control.stops, 1);
    control.finishStop(Outcome::inserted);
    EXPECT_FALSE(panel.visible);
}

// The desktop's shortcut bound to `kiv --toggle`: once to start, again to stop and insert; --start
// and --stop only ever do their one half.
TEST_F(PushToTalkTest, DictationCommandsStartAndStopAsTheKeyDoes)
{
    using Kind = DictationCommandAnswer::Kind;
    // stop with nothing running answers notListening and starts nothing. start while already
    // listening answers alreadyListening and does not start a second time.
    EXPECT_EQ(ptt.performCommand(DictationCommand::stop).kind, Kind::notListening);
    EXPECT_EQ(control.starts, 0);

    EXPECT_EQ(ptt.performCommand(DictationCommand::toggle).kind, Kind::started);
    EXPECT_EQ(session.state().kind, State::listening);
    EXPECT_EQ(events, (QStringList{QStringLiteral("cue"), QStringLiteral("shift-start")}));
    EXPECT_TRUE(panel.visible);
    EXPECT_EQ(ptt.performCommand(DictationCommand::start).kind, Kind::alreadyListening);
    EXPECT_EQ(control.starts, 1);
    EXPECT_EQ(control.stops, 0);

    events.clear();
    EXPECT_EQ(ptt.performCommand(DictationCommand::toggle).kind, Kind::stopped);
    EXPECT_EQ(events, QStringList{QStringLiteral("shift-stop")});
    ASSERT_EQ(control.stops, 1);
    control.finishStop(Outcome::inserted);
    EXPECT_FALSE(panel.visible);

    EXPECT_EQ(ptt.performCommand(DictationCommand::start).kind, Kind::started);
    EXPECT_EQ(ptt.performCommand(DictationCommand::stop).kind, Kind::stopped);
    EXPECT_EQ(control.stops, 2);
    // needsCopy keeps the card shown after a command stop, as it does after a key release.
    control.finishStop(Outcome::needsCopy);
    EXPECT_TRUE(panel.visible) << "the copy prompt stays up as after a release";
}

// A typing or key route still missing at start-up (a desktop portal that had not answered) is
// looked for again as each dictation starts, by the key or by a command, so that it can be there
// by the paste; stopping looks for nothing.
TEST_F(PushToTalkTest, EachDictationStartLooksForTheRoutesStillMissing)
{
    // routeLooks rises by one for each start, whether from a hold or a toggle command, and not for
    // a release or a stopping toggle.
    hold();
    EXPECT_EQ(keys.routeLooks, 1);
    ptt.handleFnGesture(Gesture::holdEnd);
    EXPECT_EQ(keys.routeLooks, 1);
    control.finishStop(Outcome::inserted);
    EXPECT_EQ(ptt.performCommand(DictationCommand::toggle).kind, DictationCommandAnswer::Kind::started);
    EXPECT_EQ(keys.routeLooks, 2);
    EXPECT_EQ(ptt.performCommand(DictationCommand::toggle).kind, DictationCommandAnswer::Kind::stopped);
    EXPECT_EQ(keys.routeLooks, 2);
}

TEST_F(PushToTalkTest, ADictationCommandThatCannotStartSaysWhy)
{
    using Kind = DictationCommandAnswer::Kind;
    struct Case {
        const char* name;
        std::function<void(FakeVoiceSession&)> start;
        QString message;
    };
    // An error state's text is passed back as the failure message. A blocked microphone gets a
    // fixed message pointing the user to the card.
    const Case cases[] = {
        {"engine loading", [](FakeVoiceSession& s) { s.setState(State::makeError(QStringLiteral("Setting up your model — try again in a moment."))); },
            QStringLiteral("Setting up your model — try again in a moment.")},
        {"blocked microphone", [](FakeVoiceSession& s) { s.setMicBlockedDeviceName(QStringLiteral("AirPods")); },
            QStringLiteral("the microphone in use is too muffled for dictation; Kiv's card says what to do")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control.onStart = c.start;
        panel.calls.clear();
        const DictationCommandAnswer answer = ptt.performCommand(DictationCommand::toggle);
        EXPECT_EQ(answer.kind, Kind::failed);
        EXPECT_EQ(answer.message, c.message);
        EXPECT_EQ(panel.calls, (QStringList{QStringLiteral("show"), QStringLiteral("makeKey")})) << "the card waits for the user";
        // Clears the failing state so the next case starts from a fresh session.
        session.reset();
    }
}

// The shortcut that sends the next command passes the key watch first (on X11, or through the
// input devices): it must not cancel the dictation it is about to end. Plain typing still does,
// and a held key's dictation stays as it was.
TEST_F(PushToTalkTest, TheDesktopShortcutOfACommandIsNotTyping)
{
    // A command-started dictation ignores d pressed with command, control plus option, or control
    // alone, and ignores F9, whose character the monitor does not count as text. Shift+d still
    // cancels, with the reason naming VirtualKey::d. A held key's dictation is cancelled by
    // control+d as before.
    ptt.registerKeyMonitors();
    auto chord = [](quint64 flags) {
        KeyEvent event = typed(VirtualKey::d, QStringLiteral("d"));
        event.modifierFlags = flags;
        return event;
    };
    ASSERT_EQ(ptt.performCommand(DictationCommand::toggle).kind, DictationCommandAnswer::Kind::started);
    for (quint64 flags : {ModifierFlag::command, ModifierFlag::control | ModifierFlag::option, ModifierFlag::control}) {
        keys.deliver(chord(flags));
        EXPECT_TRUE(session.cancelReasons.isEmpty()) << flags;
    }
    keys.deliver(typed(VirtualKey::f9, QString(QChar(0xF70C))));
    EXPECT_TRUE(session.cancelReasons.isEmpty()) << "F9 types no text";
    EXPECT_EQ(session.state().kind, State::listening);
    keys.deliver(chord(ModifierFlag::shift));
    EXPECT_EQ(session.cancelReasons, QStringList{QStringLiteral("typing key=") + QString::number(VirtualKey::d)});

    session.cancelReasons.clear();
    hold();
    keys.deliver(chord(ModifierFlag::control));
    EXPECT_EQ(session.cancelReasons.size(), 1) << "a held key's dictation is cancelled by typing as before";
}

TEST_F(PushToTalkTest, HotkeyFlagsKeepTheFourModifiersOnly)
{
    // hotkeyEventFlags keeps only control, command, shift and option, and drops capsLock and
    // function.
    EXPECT_EQ(PushToTalk::hotkeyEventFlags(ModifierFlag::capsLock | ModifierFlag::control | ModifierFlag::command),
        ModifierFlag::control | ModifierFlag::command);
    EXPECT_EQ(PushToTalk::hotkeyEventFlags(ModifierFlag::function | ModifierFlag::shift | ModifierFlag::option),
        ModifierFlag::shift | ModifierFlag::option);
}

TEST_F(PushToTalkTest, HotkeyPressAndReleaseRunADictationOfAnyLength)
{
    // A hotkey saved with control plus capsLock is registered with control only, matching
    // hotkeyEventFlags.
    ActivationHotkey::save({VirtualKey::k, ModifierFlag::control | ModifierFlag::capsLock, QStringLiteral("K")});
    ptt.reloadHotkey();
    ASSERT_NE(ptt.hotkeyService(), nullptr);
    EXPECT_EQ(ptt.hotkeyService()->modifiers(), ModifierFlag::control);

    ptt.registerKeyMonitors();
    keys.key(KeyEvent::Type::keyDown, VirtualKey::k, ModifierFlag::control);
    queue.runPending();
    EXPECT_EQ(session.state().kind, State::listening);
    // The held key's repeats can reach a session-wide monitor: they are not typing.
    ptt.handleTypingKey(typed(VirtualKey::k, QStringLiteral("k")));
    EXPECT_TRUE(session.cancelReasons.isEmpty());
    EXPECT_EQ(session.state().kind, State::listening);
    // The key-up of the same hotkey stops the dictation and runs shift-stop, however long the key
    // was held.
    keys.key(KeyEvent::Type::keyUp, VirtualKey::k, ModifierFlag::control);
    queue.runPending();
    EXPECT_EQ(control.stops, 1);
    EXPECT_TRUE(events.contains(QStringLiteral("shift-stop")));
}

TEST_F(PushToTalkTest, HotkeyThatCannotBeTakenIsReportedAndLeavesNone)
{
    ActivationHotkey::save({VirtualKey::k, ModifierFlag::command, QStringLiteral("K")});
    // chordTaken makes the fake refuse the chord. reloadHotkey then keeps no service and posts
    // activationHotkeyRegistrationFailed on the default notification center.
    keys.chordTaken = true;
    QSignalSpy posted(&NotificationCenter::defaultCenter(), &NotificationCenter::posted);
    ptt.reloadHotkey();
    EXPECT_EQ(ptt.hotkeyService(), nullptr);
    bool reported = false;
    for (const auto& args : posted)
        reported |= args.at(0).toString() == NotificationName::activationHotkeyRegistrationFailed;
    EXPECT_TRUE(reported);
}

TEST_F(PushToTalkTest, ChangedHotkeyIsRebuiltAndClearedHotkeyRemoved)
{
    // registerHotkey with no saved hotkey leaves no service. processEvents runs after each save or
    // clear so the change can be delivered: saving builds a service for key j, and clearing
    // removes it.
    ptt.registerHotkey(NotificationCenter::defaultCenter());
    EXPECT_EQ(ptt.hotkeyService(), nullptr);
    ActivationHotkey::save({VirtualKey::j, ModifierFlag::option, QStringLiteral("J")});
    QCoreApplication::processEvents();
    ASSERT_NE(ptt.hotkeyService(), nullptr);
    EXPECT_EQ(ptt.hotkeyService()->keyCode(), VirtualKey::j);
    ActivationHotkey::clear();
    QCoreApplication::processEvents();
    EXPECT_EQ(ptt.hotkeyService(), nullptr);
}

TEST_F(PushToTalkTest, FnRecogniserIsReplacedOnRegistration)
{
    // Registering again replaces the recogniser. The new one is registered, and the monitor count
    // is unchanged because the old one's monitor was removed.
    ptt.registerFnKey();
    FnKeyService* first = ptt.fnKeyService();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isRegistered());
    const size_t monitors = keys.monitors.size();
    ptt.registerFnKey();
    EXPECT_TRUE(ptt.fnKeyService()->isRegistered());
    EXPECT_EQ(keys.monitors.size(), monitors);  // the old one's monitor is gone
}

}  // namespace
