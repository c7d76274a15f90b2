/*
 * Turns the fn key, the configured hotkey, the menu toggle and commands into the start and stop of
 * a dictation. An fn press stays in a deciding state for chordWindow while the microphone already
 * listens. Another key pressed in that time makes the press a shortcut and drops what was heard;
 * otherwise the press becomes dictating and beginPushToTalk runs. Two key monitors pass Escape to
 * the overlay and cancel a listening session when the user types. Callbacks queued on the
 * MainQueue hold a weak pointer to m_alive and do nothing once it has expired.
 */
#include "app/PushToTalk.h"

#include "app/DictationControl.h"
#include "app/OverlayPresenter.h"
#include "app/VoiceSession.h"
#include "core/NotificationCenter.h"
#include "system/ActivationHotkey.h"
#include "system/HotkeyService.h"
#include "vocabulary/KeyCodes.h"

#include <utility>

PushToTalk::PushToTalk(DictationControl& control, OverlayPresenter& overlay, Hooks hooks, KeyEvents& keys,
    MainQueue& queue, QObject* parent)
    : QObject(parent)
    , m_control(control)
    , m_overlay(overlay)
    , m_hooks(std::move(hooks))
    , m_keys(keys)
    , m_queue(queue)
{
}

PushToTalk::~PushToTalk()
{
    *m_alive = false;
    // The key monitors and the pending hold decision capture this, so they are removed before the
    // services unregister.
    releaseKeyMonitors();
    m_queue.cancel(m_holdDecision);
    if (m_fnKey)
        m_fnKey->unregister();
    if (m_hotkey)
        m_hotkey->unregister();
}

void PushToTalk::registerFnKey()
{
    if (m_fnKey)
        m_fnKey->unregister();
    m_queue.cancel(m_holdDecision);
    m_holdDecision = 0;
    // Registering again resets the press. A press still deciding has its early listening dropped,
    // so the new service never inherits a half-decided press.
    if (m_fnPress == FnPress::deciding)
        m_control.dropPreparedListening();
    m_fnPress = FnPress::none;
    m_keyBeforePress = false;
    // The new service replaces the old one, so the old service's onGesture no longer reaches this
    // object.
    m_fnKey = std::make_unique<FnKeyService>(m_keys, m_queue);
    m_fnKey->onGesture = [this](FnKeyService::Gesture gesture) { handleFnGesture(gesture); };
    m_fnKey->registerMonitor();
}

void PushToTalk::handleFnGesture(FnKeyService::Gesture gesture)
{
    switch (gesture) {
    case FnKeyService::Gesture::holdStart: {
        // Nothing is shown or played until the press is known not to be a shortcut; the cue marks
        // the start.
        m_queue.cancel(m_holdDecision);
        m_holdDecision = 0;
        // A key already held with fn before this press makes the press a shortcut, and nothing is
        // prepared. The flag is consumed, so it affects only this one press.
        if (std::exchange(m_keyBeforePress, false)) {
            m_fnPress = FnPress::shortcut;
            break;
        }
        m_fnPress = FnPress::deciding;
        // The microphone hears from the press on, so the words said while it is decided are kept.
        m_control.prepareListening();
        std::weak_ptr<bool> alive = m_alive;
        // Hold fn with no other key and, after chordWindow seconds, decideHold turns the press
        // into a dictation while fn is still down.
        m_holdDecision = m_queue.schedule(chordWindow, [this, alive] {
            if (alive.expired())
                return;
            m_holdDecision = 0;
            decideHold();
        });
        break;
    }
    case FnKeyService::Gesture::holdEnd:
        // Held long enough with no other key, before the decision had its turn: a dictation.
        if (m_fnPress == FnPress::deciding)
            decideHold();
        // A shortcut press ends quietly. Every other state, none included, stops the shift tap and
        // ends the dictation.
        if (m_fnPress == FnPress::shortcut) {
            m_fnPress = FnPress::none;
            break;
        }
        m_fnPress = FnPress::none;
        stopShiftTap();
        endPushToTalk();
        break;
    case FnKeyService::Gesture::quickRelease:
        // A quick release cancels instead of finishing. A deciding press drops its prepared
        // listening; a dictating one cancels the session and hides the card at once.
        if (m_fnPress == FnPress::deciding)
            m_control.dropPreparedListening();
        if (m_fnPress == FnPress::dictating) {
            stopShiftTap();
            m_overlay.cancelTapHintDismissal();
            m_control.session().cancelSession(QStringLiteral("quick-release"));
            m_overlay.hideOverlay(true);
        }
        m_queue.cancel(m_holdDecision);
        m_holdDecision = 0;
        // A shortcut's release is no tap: its confirmation must not bring up the hint.
        m_fnPress = m_fnPress == FnPress::shortcut ? FnPress::shortcut : FnPress::none;
        break;
    case FnKeyService::Gesture::singleTap:
        // A tap that follows a shortcut's release only clears the shortcut state. Any other tap
        // shows the hint, which is dismissed after tapHintDismissDelay.
        if (m_fnPress == FnPress::shortcut) {
            m_fnPress = FnPress::none;
            break;
        }
        m_control.setTapHintShowing(true);
        m_overlay.showOverlay();
        m_overlay.scheduleTapHintDismissal(OverlayPresenter::tapHintDismissDelay);
        break;
    }
}

void PushToTalk::decideHold()
{
    // Only a deciding press becomes a dictation, so the timer and holdEnd cannot both start one:
    // whichever comes first sets dictating, and the other returns here.
    if (m_fnPress != FnPress::deciding)
        return;
    m_queue.cancel(m_holdDecision);
    m_holdDecision = 0;
    m_fnPress = FnPress::dictating;
    beginPushToTalk();
}

void PushToTalk::handleKeyDuringPress(const KeyEvent& event)
{
    // Key-downs from Kiv's own synthetic events, and the fn key itself, never count as another
    // key.
    if (event.type != KeyEvent::Type::keyDown || event.sourceUserData == KeyEvents::syntheticMarker
        || event.keyCode == VirtualKey::function)
        return;
    // A key that carries the fn flag while no press is tracked means fn is already down in a
    // chord. The next holdStart reads m_keyBeforePress and treats its press as a shortcut.
    if (m_fnPress == FnPress::none && (event.modifierFlags & ModifierFlag::function)) {
        m_keyBeforePress = true;
        return;
    }
    // A key makes the press a shortcut only while it is deciding. Once the press is dictating,
    // typing is handled in handleTypingKey.
    if (m_fnPress != FnPress::deciding)
        return;
    m_queue.cancel(m_holdDecision);
    m_holdDecision = 0;
    m_fnPress = FnPress::shortcut;
    m_control.dropPreparedListening();
}

void PushToTalk::beginPushToTalk()
{
    // A start from a key or the menu begins with the flag clear; performCommand sets it only after
    // its own start succeeds.
    m_startedByCommand = false;
    // A route still missing (a desktop portal that has not answered) may be there by the paste.
    m_keys.lookForRoutes();
    // The tap-hint and notice timers are cancelled and the session reset, so an earlier card's
    // timer cannot hide this dictation.
    m_overlay.cancelTapHintDismissal();
    m_overlay.cancelNoticeDismissal();
    m_control.session().reset();
    if (m_hooks.playActivationCue)
        m_hooks.playActivationCue();
    m_control.startListening();
    // What the press heard ahead and this start did not take (it failed) is dropped.
    m_control.dropPreparedListening();
    const VoiceSession& session = m_control.session();
    // Blocked means a muffled microphone or an error left the session not listening. The card then
    // needs the user, not the shift tap.
    const bool blocked = session.micBlockedDeviceName() || session.state().kind == VoiceSession::State::error;
    m_overlay.showOverlay();
    if (!blocked) {
        if (m_hooks.startShiftTap)
            m_hooks.startShiftTap();
    } else {
        // The card waits for the user: its buttons must take clicks.
        m_overlay.makePanelKey();
    }
}

void PushToTalk::endPushToTalk()
{
    const VoiceSession& session = m_control.session();
    // A press that met a blocked microphone or an error leaves that card up as it is.
    if (session.micBlockedDeviceName() || session.state().kind == VoiceSession::State::error)
        return;
    std::weak_ptr<bool> alive = m_alive;
    // The outcome is known only once stopListening has finished, so the card's fate is decided in
    // this callback. For example, a transient outcome shows the card and hides it after
    // noticeDismissDelay, 2.5 s.
    auto present = [this, alive] {
        if (alive.expired())
            return;
        switch (m_control.lastOutcome()) {
        case DictationControl::Outcome::needsCopy:
        case DictationControl::Outcome::showInfo:
            m_overlay.showOverlay();
            break;
        case DictationControl::Outcome::transient:
            m_overlay.showOverlay();
            m_overlay.scheduleNoticeDismissal(OverlayPresenter::noticeDismissDelay);
            break;
        case DictationControl::Outcome::inserted:
        case DictationControl::Outcome::dismissed:
            m_overlay.hideOverlay(true);
            break;
        }
    };
    m_control.stopListening(std::move(present));
}

void PushToTalk::cycleMode()
{
    const VoiceSession& session = m_control.session();
    // The mode cycles only while listening.
    if (session.state().kind != VoiceSession::State::listening)
        return;
    const QList<DictationMode> cycle = DictationMode::cycle();
    if (cycle.isEmpty())
        return;
    const qsizetype found = cycle.indexOf(session.selectedMode());
    // The next mode is the current index plus one, wrapped around. With three modes the third goes
    // back to the first. A mode missing from the cycle counts as the first, so the next one is the
    // second.
    const qsizetype position = found < 0 ? 0 : found;
    m_control.setSelectedMode(cycle.at((position + 1) % cycle.size()));
}

// Only the bits in hotkeyMask are kept.
quint64 PushToTalk::hotkeyEventFlags(quint64 modifierFlags) { return modifierFlags & ModifierFlag::hotkeyMask; }

void PushToTalk::registerHotkey(NotificationCenter& center)
{
    reloadHotkey();
    connect(&center, &NotificationCenter::posted, this, [this](const QString& name, const QVariant&) {
        if (name == NotificationName::activationHotkeyDidChange)
            QMetaObject::invokeMethod(this, &PushToTalk::reloadHotkey, Qt::QueuedConnection);
    });
}

void PushToTalk::reloadHotkey()
{
    // The old hotkey is dropped first, so when no hotkey is configured, none stays registered.
    if (m_hotkey) {
        m_hotkey->unregister();
        m_hotkey.reset();
    }
    const std::optional<ActivationHotkey> hotkey = ActivationHotkey::current();
    if (!hotkey)
        return;
    auto service = std::make_unique<HotkeyService>(hotkey->keyCode, hotkeyEventFlags(hotkey->modifiers), m_keys, m_queue);
    const bool registered = service->registerHandlers([this] { beginPushToTalk(); },
        [this] {
            stopShiftTap();
            endPushToTalk();
        });
    // Only a registered service is kept. If registration fails, a notification goes out and no
    // hotkey is active.
    if (registered)
        m_hotkey = std::move(service);
    else
        NotificationCenter::defaultCenter().post(NotificationName::activationHotkeyRegistrationFailed);
}

void PushToTalk::registerKeyMonitors()
{
    // Releasing first stops a second call from adding duplicate monitors.
    releaseKeyMonitors();
    m_escapeMonitor = m_keys.addMonitor(KeyEvents::keyDownMask, [this](const KeyEvent& event) { handleEscapeKey(event); });
    m_keyboardMonitor = m_keys.addMonitor(KeyEvents::keyDownMask, [this](const KeyEvent& event) { handleTypingKey(event); });
}

void PushToTalk::releaseKeyMonitors()
{
    if (m_escapeMonitor)
        m_keys.removeMonitor(m_escapeMonitor);
    if (m_keyboardMonitor)
        m_keys.removeMonitor(m_keyboardMonitor);
    m_escapeMonitor = m_keyboardMonitor = 0;
}

bool PushToTalk::handleEscapeKey(const KeyEvent& event)
{
    // Returns true only when Escape acted on a visible card.
    if (event.type != KeyEvent::Type::keyDown || event.keyCode != VirtualKey::escape || !m_overlay.panelIsVisible())
        return false;
    m_overlay.dismissOverlayViaEscape();
    return true;
}

namespace {
// Text, not a shortcut: no Ctrl, Alt or Super held, and not one of the private-use characters
// that arrows, function and editing keys carry.
bool typesText(const KeyEvent& event)
{
    if (event.modifierFlags & (ModifierFlag::control | ModifierFlag::option | ModifierFlag::command))
        return false;
    // One character outside the range is enough. An event whose characters all fall inside it,
    // such as a lone arrow key, is not text.
    for (const QChar c : event.characters)
        if (c.unicode() < 0xF700 || c.unicode() > 0xF8FF)
            return true;
    return false;
}
}  // namespace

void PushToTalk::handleTypingKey(const KeyEvent& event)
{
    // The same keys, before a dictation began, tell a shortcut from a hold.
    handleKeyDuringPress(event);
    // Beyond the press check, only real key-downs can cancel a dictation.
    if (event.type != KeyEvent::Type::keyDown || event.sourceUserData == KeyEvents::syntheticMarker)
        return;
    if (event.keyCode == VirtualKey::escape || event.keyCode == VirtualKey::function)
        return;
    // The held hotkey repeats while the user speaks; that is not typing.
    if (m_hotkey && m_hotkey->isKeyDown() && event.keyCode == m_hotkey->keyCode())
        return;
    if (event.characters.isEmpty())
        return;
    // Typing cancels only a listening session; a key pressed during transcription leaves the
    // session alone.
    if (m_control.session().state().kind != VoiceSession::State::listening)
        return;
    // A dictation started by a command lets shortcuts and arrow keys through and cancels only on
    // text. A dictation started by a key is cancelled by any key that carries characters.
    if (m_startedByCommand && !typesText(event))
        return;
    m_control.session().cancelSession(QStringLiteral("typing key=") + QString::number(event.keyCode));
    m_overlay.hideOverlay(false);
}

void PushToTalk::toggleMenuDictation()
{
    // The menu decides between start and stop from the listening state alone.
    if (m_control.session().state().kind != VoiceSession::State::listening) {
        beginPushToTalk();
        return;
    }
    stopShiftTap();
    endPushToTalk();
}

DictationCommandAnswer PushToTalk::performCommand(DictationCommand command)
{
    using Kind = DictationCommandAnswer::Kind;
    const bool listening = m_control.session().state().kind == VoiceSession::State::listening;
    // Start while listening and stop while not listening are refused. Any other command flips the
    // state.
    if (listening && command == DictationCommand::start)
        return {Kind::alreadyListening, {}};
    if (!listening && command == DictationCommand::stop)
        return {Kind::notListening, {}};
    if (listening) {
        stopShiftTap();
        endPushToTalk();
        return {Kind::stopped, {}};
    }
    beginPushToTalk();
    // Whether the start worked is read back from the session. A blocked microphone, an error with
    // its text, or any other state that is not listening is reported as failed.
    const VoiceSession& session = m_control.session();
    if (session.micBlockedDeviceName())
        return {Kind::failed, QStringLiteral("the microphone in use is too muffled for dictation; Kiv's card says what to do")};
    if (session.state().kind == VoiceSession::State::error)
        return {Kind::failed, session.state().text};
    if (session.state().kind != VoiceSession::State::listening)
        return {Kind::failed, {}};
    // The flag is set only after a successful start, so handleTypingKey lets non-text keys through
    // for this dictation.
    m_startedByCommand = true;
    return {Kind::started, {}};
}

void PushToTalk::stopShiftTap()
{
    // The hook is optional; without it, stopping does nothing.
    if (m_hooks.stopShiftTap)
        m_hooks.stopShiftTap();
}
