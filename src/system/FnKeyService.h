#pragma once

#include "core/MainQueue.h"
#include "platform/KeyEvents.h"

#include <functional>
#include <memory>

// Turns the fn key's flag changes into four gestures: the start and end of a hold, a release too
// quick to be a hold, and a lone tap. It only reports; the owner decides what they mean.
class FnKeyService {
public:
    enum class Gesture { holdStart, holdEnd, quickRelease, singleTap };
    enum class State { idle, pressed, awaitingTapConfirm };

    static constexpr double holdThreshold = 0.3;
    static constexpr double tapConfirmWindow = 0.4;
    static constexpr double maxHoldDuration = 60.0;

    explicit FnKeyService(KeyEvents& keys = KeyEvents::shared(), MainQueue& queue = MainQueue::shared());
    ~FnKeyService();
    FnKeyService(const FnKeyService&) = delete;
    FnKeyService& operator=(const FnKeyService&) = delete;

    // Set before registering; called on the main thread once per gesture, in order.
    std::function<void(Gesture)> onGesture;

    // Starts watching flag changes (one monitor sees the events of every application, ours too).
    void registerMonitor();
    // Stops watching, forgets pending timers and returns to idle without reporting anything.
    void unregister();

    bool isRegistered() const { return m_monitor != 0; }
    State state() const { return m_state; }

    // One flag change, as the monitor hands it on; the transition runs on a later turn.
    void handleFlagsChanged(quint64 modifierFlags);

private:
    void apply(bool fnDown);
    void startMaxHoldTimer();
    void report(Gesture gesture);

    KeyEvents& m_keys;
    MainQueue& m_queue;
    KeyEvents::Handle m_monitor = 0;
    State m_state = State::idle;
    double m_pressedSince = 0;
    MainQueue::Token m_tapConfirmTimer = 0;
    MainQueue::Token m_maxHoldTimer = 0;
    // Deferred work holds this weakly; replaced on unregister so that older work goes stale.
    std::shared_ptr<int> m_alive;
};
