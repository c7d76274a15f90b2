#pragma once

#include "platform/KeyEvents.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>

// The keyboard of a session where watching keys and typing into other applications are separate
// routes (Wayland: a shortcuts portal or the input devices to watch; a virtual keyboard or the
// remote-desktop portal to type). Watching goes to `watch`, typing to `post`.
class SplitKeyEvents : public KeyEvents {
public:
    SplitKeyEvents(std::shared_ptr<KeyEvents> watch, std::shared_ptr<KeyEvents> post);

    // A route that came after start-up (a desktop portal that answered late). The monitors added
    // so far watch through the new one; null puts the null route back.
    void setWatch(std::shared_ptr<KeyEvents> watch);
    void setPost(std::shared_ptr<KeyEvents> post);
    // What lookForRoutes() does: asks again for the routes still missing.
    void setRouteFinder(std::function<void()> find) { m_findRoutes = std::move(find); }
    void lookForRoutes() override;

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
    void postPasteIf(std::function<bool()> stillWanted) override;
    void postDelete(int count) override;
    void whenPasteDelivered(std::function<void(bool delivered)> done) override;
    bool typingRefused() override;
    void askToType() override;
    void resumeTyping() override;
    bool typingCanBeAsked() override;
    bool typingClosed() override;
    bool typingStarting() override;

    KeyEvents& watchRoute() const { return *m_watch; }
    KeyEvents& postRoute() const { return *m_post; }

private:
    // A monitor of ours, installed on the watch route of the moment (inner 0: that route has none).
    struct Monitor {
        Handle handle;
        unsigned mask;
        std::function<void(const KeyEvent&)> observer;
        Handle inner;
    };
    std::shared_ptr<KeyEvents> m_watch;
    std::shared_ptr<KeyEvents> m_post;
    QList<Monitor> m_monitors;
    Handle m_nextHandle = 1;
    std::function<void()> m_findRoutes;
};
