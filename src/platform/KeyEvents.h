#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>

// One keyboard event of the whole session, in the app's key vocabulary (vocabulary/KeyCodes.h).
struct KeyEvent {
    enum class Type {
        keyDown,
        keyUp,
        flagsChanged,  // a modifier key went down or up; keyCode names it
        tapDisabled,   // a tap stopped receiving events and must be enabled again
    };
    Type type = Type::keyDown;
    quint16 keyCode = 0;
    quint64 modifierFlags = 0;  // the modifiers held, this event's own included
    QString characters;         // what the key types with the modifiers held; empty for modifier keys
    QString charactersIgnoringModifiers;
    bool isRepeat = false;
    qint64 sourceUserData = 0;  // KeyEvents::syntheticMarker on the keys the app posted itself
};

// How the dictation key reaches Kiv, for what the interface tells the user.
enum class KeyWatch {
    whole,         // every key, held anywhere, as the desktop reports it (X11)
    shortcut,      // one shortcut bound in the desktop (the global-shortcuts portal)
    inputDevices,  // the keyboards' own devices, which the user let Kiv read
    none,          // no key at all: `kiv --toggle` bound in the desktop's own settings
};

// The session's keyboard: watching every key, keeping one key chord for the app, and typing into
// the focused application. Handlers run on the main thread.
class KeyEvents {
public:
    using Handle = quint64;  // 0: nothing was installed
    enum EventMask : unsigned {
        keyDownMask = 1u << 0,
        keyUpMask = 1u << 1,
        flagsChangedMask = 1u << 2,
    };
    // Carried by every event the app posts, so that its own keys never count as the user's.
    static constexpr qint64 syntheticMarker = 0x4B49562D4B455953;  // "KIV-KEYS"
    // The setting (Bool, false when absent) by which the user lets Kiv read the keyboards' input
    // devices where the desktop offers no other way to watch the key; read at start.
    static constexpr const char* inputDevicesSetting = "readInputDevices";

    virtual ~KeyEvents() = default;

    // Whether key events can be watched, kept and posted in this session.
    virtual bool isAvailable() = 0;
    // How the keys are watched here. A session's one keyboard layer (X11, or none at all, which
    // isAvailable() tells) watches the whole keyboard; the routes of a Wayland session say theirs.
    virtual KeyWatch keyWatch() { return KeyWatch::whole; }

    // Watches the events of the kinds in mask, sent to any application; never changes them.
    virtual Handle addMonitor(unsigned mask, std::function<void(const KeyEvent&)> observer) = 0;
    virtual void removeMonitor(Handle handle) = 0;

    // A filter that sees every key-down and key-up before the monitors and drops the events it
    // returns false for. keyCode with every bit of modifiers (other modifiers may be added) is
    // kept from other applications for as long as the tap exists. 0 when it cannot be installed,
    // for example because another application holds that chord.
    virtual Handle addHotkeyTap(quint16 keyCode, quint64 modifiers, std::function<bool(const KeyEvent&)> filter) = 0;
    virtual void enableTap(Handle handle) = 0;
    virtual void removeTap(Handle handle) = 0;

    // The modifiers the user holds now.
    virtual quint64 currentModifierFlags() = 0;

    // Types the paste shortcut of the focused application, then Delete (backward) count times.
    virtual void postPaste() = 0;
    // The same paste for a caller whose clipboard may change meanwhile. A route that types its
    // keys later than this call (each waiting for the answer to the one before) asks stillWanted
    // right before the V goes out and leaves it out on a no; the paste then counts as refused.
    virtual void postPasteIf(std::function<bool()> stillWanted)
    {
        if (!stillWanted || stillWanted())
            postPaste();
    }
    virtual void postDelete(int count) = 0;
    // Calls done once the keys of the last postPaste() have reached the desktop (true) or were
    // refused or never sent (false). Routes that type synchronously have delivered them when
    // postPaste() returns.
    virtual void whenPasteDelivered(std::function<void(bool delivered)> done) { done(true); }
    // A route that counts a key unanswered within its limit as refused may still hear it passed
    // on later: calls passedOn if that happens to the V of the last postPaste().
    virtual void whenPasteKeyPassedOnLate(std::function<void()> passedOn) { (void)passedOn; }

    // Where typing into other applications needs the user's consent (a desktop portal's dialog)
    // and the user declined: nothing is typed until askToType() is answered yes.
    virtual bool typingRefused() { return false; }
    virtual void askToType() {}
    // Typing was wanted while the route is down: one that ended on its own (a session the desktop
    // closed) is started again for the next time, without asking anew and without waiting.
    virtual void resumeTyping() {}

    // Where a route of this keyboard may still come (a desktop portal that has not answered yet),
    // asks for it again; what comes arrives later. Called as a dictation starts.
    virtual void lookForRoutes() {}

    // Typing is not open now but its route is there (the consent declined, or the session failed
    // or ended): askToType() may open it. False where this session has no way to type at all.
    virtual bool typingCanBeAsked() { return typingRefused(); }
    // Typing's session had started and was closed since (the user stopped it from the desktop's
    // indicator, or the desktop ended it), as against one that failed to start.
    virtual bool typingClosed() { return false; }
    // Typing is on its way but not open yet: the desktop is still setting it up (a portal asking
    // the user for consent).
    virtual bool typingStarting() { return false; }

    // The implementation chosen at start-up; a null one until then.
    static KeyEvents& shared();
    static std::shared_ptr<KeyEvents> setShared(std::shared_ptr<KeyEvents> implementation);
};

// For sessions without a keyboard backend: nothing is watched or posted; says why once.
class NullKeyEvents : public KeyEvents {
public:
    explicit NullKeyEvents(QString reason = QStringLiteral("no window-system backend"));

    bool isAvailable() override;
    Handle addMonitor(unsigned mask, std::function<void(const KeyEvent&)> observer) override;
    void removeMonitor(Handle) override {}
    Handle addHotkeyTap(quint16 keyCode, quint64 modifiers, std::function<bool(const KeyEvent&)> filter) override;
    void enableTap(Handle) override {}
    void removeTap(Handle) override {}
    quint64 currentModifierFlags() override { return 0; }
    void postPaste() override;
    void postDelete(int count) override;
    void whenPasteDelivered(std::function<void(bool delivered)> done) override { done(false); }

private:
    void explain();
    QString m_reason;
    bool m_logged = false;
};
