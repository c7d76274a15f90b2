#pragma once

#include "core/MainQueue.h"

#include <functional>

class AppNotifications;
class AudioDevices;
class FocusedElement;
class UserDefaults;

// Watches accessibility and microphone access every few seconds: tells the menu-bar window of any
// change, warns when accessibility is lost, and rebuilds the key recognisers when it returns.
class PermissionPoll {
public:
    static constexpr double interval = 3.0;

    PermissionPoll(FocusedElement& accessibility, AudioDevices& audio, AppNotifications& notifications,
        UserDefaults& defaults, MainQueue& queue = MainQueue::shared());
    ~PermissionPoll();
    PermissionPoll(const PermissionPoll&) = delete;
    PermissionPoll& operator=(const PermissionPoll&) = delete;

    // Run when accessibility access comes back (the fn recogniser and the hotkey tap).
    std::function<void()> onAccessibilityRegained;

    // Takes the current permissions as the starting point (launch).
    void primeFromCurrent();
    void scheduleAccessibilityCheck(double seconds);
    void stop();
    void checkAccessibilityStatus();
    // "Kiv is ready", once per run; shared with the end of onboarding.
    void announceReadyOnce();

    bool lastAccessibilityTrusted() const { return m_lastTrusted; }
    bool hasHeldAccessibility() const { return m_hasHeld; }
    bool hasAnnouncedReady() const { return m_hasAnnouncedReady; }
    bool lastMicDenied() const { return m_lastMicDenied; }

private:
    FocusedElement& m_accessibility;
    AudioDevices& m_audio;
    AppNotifications& m_notifications;
    UserDefaults& m_defaults;
    MainQueue& m_queue;
    MainQueue::Token m_task = 0;
    bool m_lastTrusted = false;
    bool m_hasHeld = false;
    bool m_hasAnnouncedReady = false;
    bool m_lastMicDenied = false;
};
