#pragma once

#include "core/MainQueue.h"
#include "platform/KeyEvents.h"

#include <functional>
#include <memory>

// Turns presses and releases of the custom hotkey into key-down and key-up callbacks, and keeps
// those key events from every other application.
class HotkeyService {
public:
    HotkeyService(quint16 keyCode, quint64 modifiers, KeyEvents& keys = KeyEvents::shared(),
        MainQueue& queue = MainQueue::shared());
    ~HotkeyService();
    HotkeyService(const HotkeyService&) = delete;
    HotkeyService& operator=(const HotkeyService&) = delete;

    // Keeps both handlers, then installs the tap; false when it cannot be installed (the handlers
    // stay, nothing is installed).
    bool registerHandlers(std::function<void()> onKeyDown, std::function<void()> onKeyUp);
    // Removes the tap and forgets both handlers.
    void unregister();

    // The tap's decision for one event: true passes it on, false drops it. Handlers are called
    // on a later turn of the main queue.
    bool handle(const KeyEvent& event);

    quint16 keyCode() const { return m_keyCode; }
    quint64 modifiers() const { return m_modifiers; }
    bool isKeyDown() const { return m_isKeyDown; }
    bool isRegistered() const { return m_tap != 0; }

private:
    void later(bool keyDown);

    quint16 m_keyCode;
    quint64 m_modifiers;
    KeyEvents& m_keys;
    MainQueue& m_queue;
    std::function<void()> m_keyDownHandler;
    std::function<void()> m_keyUpHandler;
    bool m_isKeyDown = false;
    KeyEvents::Handle m_tap = 0;
    std::shared_ptr<int> m_alive;
};
