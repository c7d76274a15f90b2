#pragma once

#include "core/MainQueue.h"
#include "platform/KeyEvents.h"

#include <functional>
#include <memory>

// While a dictation is held, reports each fresh press of Shift (the owner cycles the mode).
class ModeKeyTap {
public:
    explicit ModeKeyTap(KeyEvents& keys = KeyEvents::shared(), MainQueue& queue = MainQueue::shared());
    ~ModeKeyTap();
    ModeKeyTap(const ModeKeyTap&) = delete;
    ModeKeyTap& operator=(const ModeKeyTap&) = delete;

    // Called on the main thread once per fresh Shift press while running.
    std::function<void()> onCycle;

    // Does nothing when already running; a tap that cannot be installed leaves cycling inert.
    void start();
    void stop();
    bool isRunning() const { return m_tap != 0; }

    // One event of the tap; every event passes on unchanged.
    void handle(const KeyEvent& event);

private:
    KeyEvents& m_keys;
    MainQueue& m_queue;
    KeyEvents::Handle m_tap = 0;
    bool m_shiftWasDown = false;
    std::shared_ptr<int> m_alive;
};
