#pragma once

#include "platform/KeyEvents.h"

#include <QByteArray>
#include <QList>
#include <memory>

class WaylandConnection;
struct wl_seat;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

// Types into the focused application through the compositor's virtual-keyboard protocol (wlroots
// compositors offer it). The keyboard carries a keymap of its own, so the chords mean the same
// whatever layout the user types with. It only types: it watches no keys.
class WaylandVirtualKeyboard : public KeyEvents {
public:
    // nullptr when the compositor offers no virtual keyboard or no seat.
    static std::shared_ptr<WaylandVirtualKeyboard> create(std::shared_ptr<WaylandConnection> connection);
    ~WaylandVirtualKeyboard() override;

    bool isAvailable() override;
    Handle addMonitor(unsigned, std::function<void(const KeyEvent&)>) override { return 0; }
    void removeMonitor(Handle) override {}
    Handle addHotkeyTap(quint16, quint64, std::function<bool(const KeyEvent&)>) override { return 0; }
    void enableTap(Handle) override {}
    void removeTap(Handle) override {}
    quint64 currentModifierFlags() override { return 0; }
    void postPaste() override;
    void postDelete(int count) override;

    // The keymap the keyboard announces (XKB text form, without the terminating zero).
    static QByteArray keymapText();
    // Kernel key codes of the keys in that keymap.
    static constexpr unsigned leftControl = 29;
    static constexpr unsigned leftShift = 42;
    static constexpr unsigned keyV = 47;
    static constexpr unsigned backspace = 14;

private:
    WaylandVirtualKeyboard(std::shared_ptr<WaylandConnection> connection, wl_seat* seat,
        zwp_virtual_keyboard_manager_v1* manager, zwp_virtual_keyboard_v1* keyboard);
    // Presses the modifiers, taps key `times` times, releases the modifiers in reverse order.
    void type(const QList<unsigned>& modifiers, unsigned key, int times);

    std::shared_ptr<WaylandConnection> m_connection;
    wl_seat* m_seat = nullptr;
    zwp_virtual_keyboard_manager_v1* m_manager = nullptr;
    zwp_virtual_keyboard_v1* m_keyboard = nullptr;
};
