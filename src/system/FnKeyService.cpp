/*
 * Turns fn-key flag changes into hold and tap gestures through a small state machine run on the
 * main queue. The monitor callback passes the flags to handleFlagsChanged, which defers apply to a
 * later queue turn with only whether fn is down. apply moves between idle, pressed and
 * awaitingTapConfirm, using the press time and two timers, one for the tap-confirm window and one
 * for the longest hold. Every deferred closure holds a weak copy of m_alive; unregister replaces
 * it, so work queued earlier finds it expired and does nothing.
 */
#include "system/FnKeyService.h"

#include "vocabulary/KeyCodes.h"

FnKeyService::FnKeyService(KeyEvents& keys, MainQueue& queue)
    : m_keys(keys)
    , m_queue(queue)
    , m_alive(std::make_shared<int>(0))
{
}

FnKeyService::~FnKeyService() { unregister(); }

void FnKeyService::registerMonitor()
{
    // Registering twice keeps the first monitor.
    if (m_monitor != 0)
        return;
    std::weak_ptr<int> alive = m_alive;
    m_monitor = m_keys.addMonitor(KeyEvents::flagsChangedMask, [this, alive](const KeyEvent& event) {
        if (!alive.expired())
            handleFlagsChanged(event.modifierFlags);
    });
}

void FnKeyService::unregister()
{
    if (m_monitor != 0) {
        m_keys.removeMonitor(m_monitor);
        m_monitor = 0;
    }
    // Pending timers are cancelled and their tokens cleared, and the state returns to idle with no
    // gesture reported, even in the middle of a hold.
    m_queue.cancel(m_tapConfirmTimer);
    m_queue.cancel(m_maxHoldTimer);
    m_tapConfirmTimer = 0;
    m_maxHoldTimer = 0;
    m_state = State::idle;
    // Transitions already queued belong to the monitoring that just ended.
    m_alive = std::make_shared<int>(0);
}

void FnKeyService::handleFlagsChanged(quint64 modifierFlags)
{
    const bool fnDown = (modifierFlags & ModifierFlag::function) != 0;
    std::weak_ptr<int> alive = m_alive;
    m_queue.schedule(0, [this, alive, fnDown] {
        if (!alive.expired())
            apply(fnDown);
    });
}

void FnKeyService::apply(bool fnDown)
{
    // A press from idle or awaitingTapConfirm falls through to start a new hold. A second press
    // inside the confirm window cancels the pending singleTap, so the caller sees quickRelease
    // then holdStart.
    switch (m_state) {
    case State::idle:
        if (!fnDown)
            return;
        break;
    case State::awaitingTapConfirm:
        if (!fnDown)
            return;
        m_queue.cancel(m_tapConfirmTimer);
        m_tapConfirmTimer = 0;
        break;
    case State::pressed: {
        if (fnDown)
            return;  // another modifier changed while fn is held
        m_queue.cancel(m_maxHoldTimer);
        m_maxHoldTimer = 0;
        const double held = m_queue.now() - m_pressedSince;
        // E.g. a 0.2 s hold reports quickRelease, then singleTap if fn stays up for 0.4 s; a 0.5 s
        // hold reports holdEnd.
        if (held >= holdThreshold) {
            m_state = State::idle;
            report(Gesture::holdEnd);
            return;
        }
        m_state = State::awaitingTapConfirm;
        report(Gesture::quickRelease);
        // The report may have unregistered us; a confirmation then has nothing to confirm.
        if (m_state != State::awaitingTapConfirm)
            return;
        std::weak_ptr<int> alive = m_alive;
        m_tapConfirmTimer = m_queue.schedule(tapConfirmWindow, [this, alive] {
            if (alive.expired())
                return;
            m_tapConfirmTimer = 0;
            if (m_state != State::awaitingTapConfirm)
                return;
            m_state = State::idle;
            report(Gesture::singleTap);
        });
        return;
    }
    }
    m_state = State::pressed;
    m_pressedSince = m_queue.now();
    startMaxHoldTimer();
    report(Gesture::holdStart);
}

void FnKeyService::startMaxHoldTimer()
{
    m_queue.cancel(m_maxHoldTimer);
    std::weak_ptr<int> alive = m_alive;
    // A hold that reaches 60 s ends itself with holdEnd; the later release of fn then finds idle
    // and is ignored.
    m_maxHoldTimer = m_queue.schedule(maxHoldDuration, [this, alive] {
        if (alive.expired())
            return;
        m_maxHoldTimer = 0;
        if (m_state != State::pressed)
            return;
        m_state = State::idle;
        report(Gesture::holdEnd);
    });
}

void FnKeyService::report(Gesture gesture)
{
    // A copy, so that the callback may replace itself.
    if (const std::function<void(Gesture)> callback = onGesture)
        callback(gesture);
}
