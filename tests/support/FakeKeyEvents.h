#pragma once

#include "platform/KeyEvents.h"

#include <QList>
#include <map>
#include <utility>

// A scripted keyboard: the test delivers events (taps first, then monitors, as a real session
// does), decides whether taps can be installed, and reads what was posted.
class FakeKeyEvents : public KeyEvents {
public:
    struct Tap {
        quint16 keyCode = 0;
        quint64 modifiers = 0;
        std::function<bool(const KeyEvent&)> filter;
        int enabledCount = 0;
    };

    bool isAvailable() override { return available; }
    KeyWatch keyWatch() override { return watch; }

    Handle addMonitor(unsigned mask, std::function<void(const KeyEvent&)> observer) override
    {
        if (!available)
            return 0;
        const Handle handle = m_next++;
        monitors[handle] = {mask, std::move(observer)};
        return handle;
    }
    void removeMonitor(Handle handle) override { monitors.erase(handle); }

    Handle addHotkeyTap(quint16 keyCode, quint64 modifiers, std::function<bool(const KeyEvent&)> filter) override
    {
        if (!available || chordTaken)
            return 0;
        const Handle handle = m_next++;
        taps[handle] = Tap{keyCode, modifiers, std::move(filter), 0};
        return handle;
    }
    void enableTap(Handle handle) override
    {
        if (auto it = taps.find(handle); it != taps.end())
            ++it->second.enabledCount;
    }
    void removeTap(Handle handle) override { taps.erase(handle); }

    quint64 currentModifierFlags() override { return modifierFlags; }
    void lookForRoutes() override { ++routeLooks; }

    void postPaste() override { ++pastes; }
    // A route that types later keeps the paste, with its check, until typeHeldPaste().
    void postPasteIf(std::function<bool()> stillWanted) override
    {
        if (!typesLater) {
            KeyEvents::postPasteIf(std::move(stillWanted));
            return;
        }
        heldPaste = stillWanted ? std::move(stillWanted) : [] { return true; };
    }
    // The held paste goes out now, if its caller still wants it; whether it went.
    bool typeHeldPaste()
    {
        const auto check = std::exchange(heldPaste, {});
        if (!check || !check())
            return false;
        postPaste();
        return true;
    }
    void postDelete(int count) override { deletes << count; }
    void resumeTyping() override { ++typingResumes; }
    // At once unless the test holds the answer, as an asynchronous route would.
    void whenPasteDelivered(std::function<void(bool delivered)> done) override
    {
        if (holdDelivery)
            pendingDelivery = std::move(done);
        else
            done(delivers);
    }
    void whenPasteKeyPassedOnLate(std::function<void()> passedOn) override { latePassOn = std::move(passedOn); }
    // The route hears, after its limit, that the V was passed on after all.
    void passVOnLate()
    {
        if (auto passed = std::exchange(latePassOn, {}))
            passed();
    }
    void answerDelivery(bool delivered)
    {
        if (auto done = std::exchange(pendingDelivery, {}))
            done(delivered);
    }

    // The typing route's consent, as a portal route reports it: refused or failed (askable).
    bool typingRefused() override { return refused; }
    bool typingCanBeAsked() override { return refused || askable; }
    bool typingStarting() override { return starting; }
    bool typingClosed() override { return closed; }

    // Hands one event to the taps and, unless one dropped it, to the monitors of its kind.
    // Returns whether it was passed on.
    bool deliver(const KeyEvent& event)
    {
        if (event.type == KeyEvent::Type::keyDown || event.type == KeyEvent::Type::keyUp
            || event.type == KeyEvent::Type::tapDisabled) {
            const auto current = taps;  // a filter may remove taps
            for (const auto& [handle, tap] : current)
                if (taps.count(handle) && !tap.filter(event))
                    return false;
        }
        const unsigned kind = event.type == KeyEvent::Type::keyDown ? keyDownMask
            : event.type == KeyEvent::Type::keyUp                  ? keyUpMask
            : event.type == KeyEvent::Type::flagsChanged           ? flagsChangedMask
                                                                   : 0u;
        const auto current = monitors;
        for (const auto& [handle, monitor] : current)
            if (monitors.count(handle) && (monitor.first & kind))
                monitor.second(event);
        return true;
    }
    // A modifier change: updates the held flags and delivers the flags-changed event.
    void changeFlags(quint64 flags, quint16 keyCode = 0)
    {
        modifierFlags = flags;
        KeyEvent event;
        event.type = KeyEvent::Type::flagsChanged;
        event.keyCode = keyCode;
        event.modifierFlags = flags;
        deliver(event);
    }
    bool key(KeyEvent::Type type, quint16 keyCode, quint64 flags, bool isRepeat = false)
    {
        KeyEvent event;
        event.type = type;
        event.keyCode = keyCode;
        event.modifierFlags = flags;
        event.isRepeat = isRepeat;
        return deliver(event);
    }

    bool available = true;
    KeyWatch watch = KeyWatch::whole;
    bool refused = false;
    bool starting = false;
    bool askable = false;
    bool closed = false;  // askable too: a session that had started and was closed
    bool delivers = true;      // what the route answers about a paste's keys
    bool holdDelivery = false;  // the answer waits for answerDelivery()
    bool typesLater = false;    // the paste's keys wait for typeHeldPaste()
    std::function<bool()> heldPaste;
    std::function<void(bool)> pendingDelivery;
    std::function<void()> latePassOn;
    bool chordTaken = false;  // another application holds every chord
    quint64 modifierFlags = 0;
    std::map<Handle, std::pair<unsigned, std::function<void(const KeyEvent&)>>> monitors;
    std::map<Handle, Tap> taps;
    int pastes = 0;
    QList<int> deletes;
    int routeLooks = 0;
    int typingResumes = 0;

private:
    Handle m_next = 1;
};
