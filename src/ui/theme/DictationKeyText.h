#pragma once

#include <QString>

class DesktopShortcut;

// How the windows name the dictation key: Right Ctrl where Kiv watches the key itself, the
// desktop's own trigger where a shortcuts portal assigns it (and says so while none is assigned).
struct DictationKeyText {
    bool desktopAssigned = false;
    QString trigger;  // as the desktop describes it; empty while none is assigned

    static DictationKeyText of(const DesktopShortcut& shortcut);
    static DictationKeyText current();

    // The key in running text: "Right Ctrl", "Ctrl+Alt+D", "your dictation shortcut".
    QString keyName() const;
    // The settings row's keycap: "hold Right Ctrl", "hold Ctrl+Alt+D", "no shortcut assigned yet".
    QString holdKeycap() const;
    // The onboarding row about the key: its title and what it asks of the user.
    QString onboardingTitle() const;
    QString onboardingDetail() const;
    // The settings note under the key rows.
    QString settingsNote() const;

    friend bool operator==(const DictationKeyText&, const DictationKeyText&) = default;
};
