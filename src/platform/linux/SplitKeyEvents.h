#pragma once

#include "platform/KeyEvents.h"

#include <QString>
#include <memory>

// The keyboard of a session where watching keys and typing into other applications are separate
// routes (Wayland: a shortcuts portal or the input devices to watch; a virtual keyboard or the
// remote-desktop portal to type). Watching goes to `watch`, typing to `post`.
class SplitKeyEvents : public KeyEvents {
public:
    SplitKeyEvents(std::shared_ptr<KeyEvents> watch, std::shared_ptr<KeyEvents> post);

    // Available when the paste is: without a way to watch keys, `kiv --toggle` bound in the
    // desktop's own shortcut settings stands in for the key (keyWatch() says which).
    bool isAvailable() override;
    KeyWatch keyWatch() override;
    Handle addMonitor(unsigned mask, std::function<void(const KeyEvent&)> observer) override;
    void removeMonitor(Handle handle) override;
    Handle addHotkeyTap(quint16 keyCode, quint64 modifiers, std::function<bool(const KeyEvent&)> filter) override;
    void enableTap(Handle handle) override;
    void removeTap(Handle handle) override;
    quint64 currentModifierFlags() override;
    void postPaste() override;
    void postDelete(int count) override;
    void whenPasteDelivered(std::function<void(bool delivered)> done) override;
    bool typingRefused() override;
    void askToType() override;
    bool typingCanBeAsked() override;

    KeyEvents& watchRoute() const { return *m_watch; }
    KeyEvents& postRoute() const { return *m_post; }

private:
    std::shared_ptr<KeyEvents> m_watch;
    std::shared_ptr<KeyEvents> m_post;
};
