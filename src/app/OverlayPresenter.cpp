/*
 * Decides when the dictation card shows and hides, reading the session that DictationControl
 * holds. Three separate MainQueue timers each dismiss one thing: an idle card, a notice, and the
 * tap hint. Scheduling a timer cancels that timer's earlier task, and a firing task clears its
 * token before it acts, so hasIdleDismissal and its siblings report only pending work. Escape and
 * the settings path end or clear the session and hide the card without waiting for a timer.
 */
#include "app/OverlayPresenter.h"

#include "app/DictationControl.h"
#include "app/VoiceSession.h"
#include "core/UserDefaults.h"

OverlayPresenter::OverlayPresenter(DictationControl& control, OverlayPanel* panel, UserDefaults& defaults,
    MainQueue& queue)
    : m_control(control)
    , m_panel(panel)
    , m_defaults(defaults)
    , m_queue(queue)
{
}

OverlayPresenter::~OverlayPresenter()
{
    // Pending work captures this; nothing may run after we are gone.
    cancelIdleDismissal();
    cancelNoticeDismissal();
    cancelTapHintDismissal();
}

void OverlayPresenter::showOverlay()
{
    const VoiceSession& session = m_control.session();
    // The setting counts as on when it has never been stored.
    const bool enabled = m_defaults.boolValue(QStringLiteral("overlayEnabled")).value_or(true);
    // With the card turned off, only what waits for the user still shows it.
    const bool needsUser = session.copyPrompt().has_value() || session.micBlockedDeviceName().has_value()
        || session.state().kind == VoiceSession::State::error;
    if (m_panel && (enabled || needsUser))
        m_panel->show();
    // The idle timer starts even when the card stays hidden; idleFired then returns at once
    // because the panel is not visible.
    scheduleIdleDismissal(idleDismissDelay);
}

void OverlayPresenter::hideOverlay(bool immediate)
{
    cancelIdleDismissal();
    if (!m_panel)
        return;
    if (immediate)
        m_panel->hideImmediately();
    else
        m_panel->hide();
}

bool OverlayPresenter::overlayIsIdle() const
{
    const VoiceSession& session = m_control.session();
    // Idle means nothing is left for the user: an idle state and no notice, tap hint, copy prompt
    // or blocked microphone.
    return session.state().kind == VoiceSession::State::idle && !session.notice() && !session.isTapHintShowing()
        && !session.copyPrompt() && !session.micBlockedDeviceName();
}

bool OverlayPresenter::panelIsVisible() const { return m_panel && m_panel->isVisible(); }

void OverlayPresenter::makePanelKey()
{
    if (m_panel)
        m_panel->makeKeyForInteraction();
}

void OverlayPresenter::scheduleIdleDismissal(double seconds)
{
    cancelIdleDismissal();
    // The delay is captured so a busy card is checked again at the same pace. With 6 s, the checks
    // run at 6, 12 and 18 s until the card is idle or hidden.
    m_idleTask = m_queue.schedule(seconds, [this, seconds] { idleFired(seconds); });
}

void OverlayPresenter::scheduleNoticeDismissal(double seconds)
{
    cancelNoticeDismissal();
    m_noticeTask = m_queue.schedule(seconds, [this] { noticeFired(); });
}

void OverlayPresenter::scheduleTapHintDismissal(double seconds)
{
    cancelTapHintDismissal();
    m_tapHintTask = m_queue.schedule(seconds, [this] { tapHintFired(); });
}

void OverlayPresenter::cancelIdleDismissal()
{
    m_queue.cancel(m_idleTask);
    // Zeroing the token makes hasIdleDismissal report false after the cancel.
    m_idleTask = 0;
}

void OverlayPresenter::cancelNoticeDismissal()
{
    m_queue.cancel(m_noticeTask);
    m_noticeTask = 0;
}

void OverlayPresenter::cancelTapHintDismissal()
{
    m_queue.cancel(m_tapHintTask);
    m_tapHintTask = 0;
}

void OverlayPresenter::idleFired(double seconds)
{
    // The task has already run, so its token is cleared before anything else.
    m_idleTask = 0;
    if (!panelIsVisible())
        return;
    // A visible card with nothing left on it ends the session with the reason idle-timeout, then
    // fades.
    if (overlayIsIdle()) {
        m_control.session().cancelSession(QStringLiteral("idle-timeout"));
        hideOverlay(false);
        return;
    }
    // A busy card is looked at again until it becomes idle or is hidden.
    scheduleIdleDismissal(seconds);
}

void OverlayPresenter::noticeFired()
{
    m_noticeTask = 0;
    // The notice is cleared and the session reset before the card hides, so the next show starts
    // from a fresh session.
    m_control.session().setNotice(std::nullopt);
    m_control.session().reset();
    hideOverlay(false);
}

void OverlayPresenter::tapHintFired()
{
    m_tapHintTask = 0;
    m_control.setTapHintShowing(false);
    hideOverlay(false);
}

void OverlayPresenter::closeOverlayAndDim()
{
    // Its own reason string tells this close apart from an Escape or an idle timeout.
    m_control.session().cancelSession(QStringLiteral("settings-or-onboarding"));
    hideOverlay(false);
}

void OverlayPresenter::dismissOverlayViaEscape()
{
    // With the card hidden, Escape leaves the session alone.
    if (!panelIsVisible())
        return;
    VoiceSession& session = m_control.session();
    // Only the first matching layer is cleared, yet the card hides in every case. A tap hint shown
    // over a copy prompt clears the hint and hides the card, while the copy prompt stays in the
    // session.
    if (session.isTapHintShowing()) {
        cancelTapHintDismissal();
        m_control.setTapHintShowing(false);
    } else if (session.copyPrompt()) {
        session.setCopyPrompt(std::nullopt);
    } else if (session.notice()) {
        cancelNoticeDismissal();
        session.setNotice(std::nullopt);
        session.reset();
    } else {
        session.cancelSession(QStringLiteral("escape"));
    }
    hideOverlay(false);
}
