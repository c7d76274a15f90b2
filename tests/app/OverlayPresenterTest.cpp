/*
 * Tests OverlayPresenter against fakes: a session reached through FakeDictationControl, a panel
 * that records its calls and visibility, and a main queue whose advance() moves time forward and
 * runs the tasks that fall due. Each test sets session fields, calls presenter methods such as
 * showOverlay, scheduleNoticeDismissal or dismissOverlayViaEscape, then checks the panel, the
 * session's recorded resets and cancel reasons, and the timers left pending on the queue. The main
 * behaviours covered are the six-second idle check, the notice fade and the order in which escape
 * clears things.
 */
#include "FakeDictationControl.h"
#include "FakeMainQueue.h"
#include "app/OverlayPresenter.h"
#include "core/UserDefaults.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using State = VoiceSession::State;

// Members are built in declaration order: dir comes before defaults so the JSON path exists, and
// the presenter comes after the control, panel, defaults and queue it is handed. session is a
// reference into control's fake, so whatever a test sets through it is what the presenter reads.
struct OverlayPresenterTest : ::testing::Test {
    QTemporaryDir dir;
    // Settings live in a file inside the temporary directory, so each test starts from empty
    // defaults.
    UserDefaults defaults{dir.filePath(QStringLiteral("d.json"))};
    FakeMainQueue queue;
    FakeDictationControl control;
    FakeOverlayPanel panel;
    OverlayPresenter presenter{control, &panel, defaults, queue};
    FakeVoiceSession& session = control.fake;
};

TEST_F(OverlayPresenterTest, TurnedOffCardShowsOnlyForWhatNeedsTheUser)
{
    // With overlayEnabled false, showOverlay shows the card only when the user must act: an error,
    // a blocked microphone or a copy prompt. Listening, transcribing and a plain notice stay
    // hidden.
    defaults.setBool(QStringLiteral("overlayEnabled"), false);
    struct Case {
        const char* name;
        std::function<void(FakeVoiceSession&)> setUp;
        bool shown;
    };
    const Case cases[] = {
        {"listening", [](FakeVoiceSession& s) { s.setState(State::makeListening()); }, false},
        {"transcribing", [](FakeVoiceSession& s) { s.setState(State::makeTranscribing()); }, false},
        {"notice", [](FakeVoiceSession& s) { s.setNotice(VoiceSession::Notice{QStringLiteral("n"), {}}); }, false},
        {"error", [](FakeVoiceSession& s) { s.setState(State::makeError(QStringLiteral("e"))); }, true},
        {"blocked mic", [](FakeVoiceSession& s) { s.setMicBlockedDeviceName(QStringLiteral("AirPods")); }, true},
        {"copy prompt", [](FakeVoiceSession& s) { s.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("t")}); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resets the session and forces the panel hidden, so the visibility check
        // measures only this case's showOverlay.
        session.reset();
        panel.visible = false;
        c.setUp(session);
        presenter.showOverlay();
        EXPECT_EQ(panel.visible, c.shown);
        // The idle check is armed even when nothing was shown.
        EXPECT_TRUE(presenter.hasIdleDismissal());
    }
}

// overlayIsIdle is true on a fresh session and false when any one of these eight fields is set
// alone. Each pass resets first, so exactly one field is busy at a time.
TEST_F(OverlayPresenterTest, IdleTestCountsEveryBusyField)
{
    EXPECT_TRUE(presenter.overlayIsIdle());
    const std::function<void(FakeVoiceSession&)> busy[] = {
        [](FakeVoiceSession& s) { s.setState(State::makeListening()); },
        [](FakeVoiceSession& s) { s.setState(State::makeTranscribing()); },
        [](FakeVoiceSession& s) { s.setState(State::makeCompleted(QStringLiteral("hi"))); },
        [](FakeVoiceSession& s) { s.setState(State::makeError(QStringLiteral("e"))); },
        [](FakeVoiceSession& s) { s.setNotice(VoiceSession::Notice{QStringLiteral("n"), {}}); },
        [](FakeVoiceSession& s) { s.setTapHintShowing(true); },
        [](FakeVoiceSession& s) { s.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("t")}); },
        [](FakeVoiceSession& s) { s.setMicBlockedDeviceName(QStringLiteral("mic")); },
    };
    for (size_t i = 0; i < std::size(busy); ++i) {
        SCOPED_TRACE(i);
        session.reset();
        busy[i](session);
        EXPECT_FALSE(presenter.overlayIsIdle());
    }
}

// The idle check fires six seconds after showOverlay. At 5.9 it has not run. By 6.1 it has run,
// found the error still busy and rearmed itself, and it does the same again at 12.1 and 18.1,
// without cancelling anything.
TEST_F(OverlayPresenterTest, BusyCardIsLookedAtEverySixSecondsUntilIdle)
{
    session.setState(State::makeError(QStringLiteral("e")));
    presenter.showOverlay();
    queue.advance(5.9);
    EXPECT_TRUE(panel.visible);
    queue.advance(0.2);
    queue.advance(6.0);
    queue.advance(6.0);
    EXPECT_TRUE(panel.visible);
    EXPECT_TRUE(session.cancelReasons.isEmpty());
    EXPECT_TRUE(presenter.hasIdleDismissal());

    // Once the session is idle, the next check at 24.1 hides the card with a fade, cancels the
    // session with reason "idle-timeout" and leaves nothing on the queue.
    session.reset();  // the error was dealt with
    queue.advance(6.0);
    EXPECT_FALSE(panel.visible);
    EXPECT_EQ(panel.calls.last(), QStringLiteral("hide"));
    EXPECT_EQ(session.cancelReasons, QStringList{QStringLiteral("idle-timeout")});
    EXPECT_FALSE(presenter.hasIdleDismissal());
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// A check that finds the panel already hidden neither rearms nor cancels, even while the session
// is still listening.
TEST_F(OverlayPresenterTest, IdleCheckOnHiddenCardStopsWithoutRearming)
{
    session.setState(State::makeListening());
    presenter.showOverlay();
    panel.visible = false;  // hidden by someone else
    queue.advance(6.0);
    EXPECT_EQ(queue.pendingCount(), 0u);
    EXPECT_TRUE(session.cancelReasons.isEmpty());
}

// The second showOverlay at 4.0 replaces the first timer instead of adding another. The card
// therefore hides at 4 + 6 = 10, not at 6: it is still visible at 8 and gone at 10.
TEST_F(OverlayPresenterTest, ShowingAgainReplacesTheIdleTimer)
{
    presenter.showOverlay();
    queue.advance(4.0);
    presenter.showOverlay();
    EXPECT_EQ(queue.pendingCount(), 1u);
    queue.advance(4.0);
    EXPECT_TRUE(panel.visible);
    queue.advance(2.0);
    EXPECT_FALSE(panel.visible);
}

// The notice timer fires at 2.5 s: at 2.4 the notice is still set. When it fires it clears the
// notice, resets the session exactly once, fades the card out with "hide" and leaves neither a
// notice timer nor an idle timer.
TEST_F(OverlayPresenterTest, NoticeDismissalClearsResetsAndFades)
{
    session.setNotice(VoiceSession::Notice{QStringLiteral("Nothing heard"), {}});
    presenter.showOverlay();
    presenter.scheduleNoticeDismissal(OverlayPresenter::noticeDismissDelay);
    queue.advance(2.4);
    EXPECT_TRUE(session.notice().has_value());
    queue.advance(0.1);
    EXPECT_FALSE(session.notice().has_value());
    EXPECT_EQ(session.resets, 1);
    EXPECT_FALSE(panel.visible);
    EXPECT_EQ(panel.calls.last(), QStringLiteral("hide"));
    EXPECT_FALSE(presenter.hasNoticeDismissal());
    EXPECT_FALSE(presenter.hasIdleDismissal());
}

// Escape clears only the first of tap hint, copy prompt and notice that is present, in that order,
// and then hides the card. Clearing a notice resets the session once. A listening session with
// none of these is cancelled with "escape".
TEST_F(OverlayPresenterTest, EscapeClearsOnlyTheFirstPresentThingThenHides)
{
    struct Case {
        const char* name;
        bool tapHint, copyPrompt, notice, listening;
        bool tapHintAfter, copyPromptAfter, noticeAfter;
        int resets;
        QStringList cancels;
    };
    const Case cases[] = {
        {"tap hint first", true, true, true, false, false, true, true, 0, {}},
        {"copy prompt before notice", false, true, true, false, false, false, true, 0, {}},
        {"notice", false, false, true, false, false, false, false, 1, {}},
        // Cancelling a live session resets it on its own.
        {"listening", false, false, false, true, false, false, false, 1, {QStringLiteral("escape")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.reset();
        // Counters are cleared by hand so that each case's expectations count only its own escape.
        session.resets = 0;
        session.cancelReasons.clear();
        session.setTapHintShowing(c.tapHint);
        if (c.copyPrompt)
            session.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("text")});
        if (c.notice) {
            session.setNotice(VoiceSession::Notice{QStringLiteral("n"), {}});
            // A notice is given its dismissal timer as in real use, so escape is tested with that
            // timer pending.
            presenter.scheduleNoticeDismissal(2.5);
        }
        if (c.listening)
            session.setState(State::makeListening());
        presenter.showOverlay();
        presenter.dismissOverlayViaEscape();
        EXPECT_EQ(session.isTapHintShowing(), c.tapHintAfter);
        EXPECT_EQ(session.copyPrompt().has_value(), c.copyPromptAfter);
        EXPECT_EQ(session.notice().has_value(), c.noticeAfter);
        EXPECT_EQ(session.resets, c.resets);
        EXPECT_EQ(session.cancelReasons, c.cancels);
        EXPECT_FALSE(panel.visible);
        EXPECT_FALSE(presenter.hasIdleDismissal());
        // Drops any notice timer the case left behind so it cannot fire during a later case.
        presenter.cancelNoticeDismissal();
    }
}

// With the card never shown, escape cancels nothing and makes no panel call, even while listening.
TEST_F(OverlayPresenterTest, EscapeWithHiddenCardDoesNothing)
{
    session.setState(State::makeListening());
    presenter.dismissOverlayViaEscape();
    EXPECT_TRUE(session.cancelReasons.isEmpty());
    EXPECT_TRUE(panel.calls.isEmpty());
}

// closeOverlayAndDim cancels a live dictation with reason "settings-or-onboarding", leaves the
// session idle, hides the card and leaves no timer.
TEST_F(OverlayPresenterTest, OpeningSettingsEndsTheDictation)
{
    session.setState(State::makeListening());
    presenter.showOverlay();
    presenter.closeOverlayAndDim();
    EXPECT_EQ(session.cancelReasons, QStringList{QStringLiteral("settings-or-onboarding")});
    EXPECT_EQ(session.state().kind, State::idle);
    EXPECT_FALSE(panel.visible);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// Destroying a presenter removes its idle, notice and tap-hint timers from the shared queue, so
// none can fire after it is gone.
TEST_F(OverlayPresenterTest, PendingTimersDieWithThePresenter)
{
    auto other = std::make_unique<OverlayPresenter>(control, &panel, defaults, queue);
    other->showOverlay();
    other->scheduleNoticeDismissal(2.5);
    other->scheduleTapHintDismissal(2.0);
    other.reset();
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(OverlayPresenterTest, WithoutPanelNothingIsShownOrHidden)
{
    // With a null panel, showOverlay leaves nothing pending after six seconds and escape cancels
    // nothing.
    OverlayPresenter headless(control, nullptr, defaults, queue);
    session.setState(State::makeError(QStringLiteral("e")));
    headless.showOverlay();
    queue.advance(6.0);
    EXPECT_EQ(queue.pendingCount(), 0u);
    headless.dismissOverlayViaEscape();
    EXPECT_TRUE(session.cancelReasons.isEmpty());
}

}  // namespace
