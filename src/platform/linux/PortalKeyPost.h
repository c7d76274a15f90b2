#pragma once

#include "platform/KeyEvents.h"

#include <memory>

class PortalRemoteDesktop;

// Types the paste and delete keys through the remote-desktop portal's keyboard (GNOME, where the
// compositor offers no virtual keyboard). It only types: watching keys is another route's job.
class PortalKeyPost : public KeyEvents {
public:
    explicit PortalKeyPost(std::shared_ptr<PortalRemoteDesktop> session);

    // While the portal is asking the user, too: the first dictation may come before the answer.
    bool isAvailable() override;
    Handle addMonitor(unsigned, std::function<void(const KeyEvent&)>) override { return 0; }
    void removeMonitor(Handle) override {}
    Handle addHotkeyTap(quint16, quint64, std::function<bool(const KeyEvent&)>) override { return 0; }
    void enableTap(Handle) override {}
    void removeTap(Handle) override {}
    quint64 currentModifierFlags() override { return 0; }
    void postPaste() override { postPasteIf({}); }
    void postPasteIf(std::function<bool()> stillWanted) override;
    void postDelete(int count) override;
    // The portal answers each key after passing it on: delivered once it has answered them all.
    void whenPasteDelivered(std::function<void(bool delivered)> done) override;
    // The portal may answer the V after its time-out, having passed it on only then.
    void whenPasteKeyPassedOnLate(std::function<void()> passedOn) override;
    bool typingRefused() override;
    // Starts the session again, which shows the desktop's consent dialog anew.
    void askToType() override;
    // A session that closed or failed starts again (a persisted one without asking).
    void resumeTyping() override;
    // Whenever the session is not running: starting it again may open it.
    bool typingCanBeAsked() override;
    bool typingClosed() override;
    bool typingStarting() override;

    PortalRemoteDesktop& session() const { return *m_session; }

private:
    // False when there is no running session.
    bool ready(const char* what);
    std::shared_ptr<PortalRemoteDesktop> m_session;
    // Who hears of the last paste's V passed on late; set after the paste was asked for.
    std::shared_ptr<std::function<void()>> m_lateV = std::make_shared<std::function<void()>>();
};
