#pragma once

#include "platform/AudioDevices.h"
#include "speech/SpeechToTextService.h"

#include <QString>
#include <functional>
#include <optional>

// The severity of the menu-bar window's status line (success, warning, danger colours).
enum class MenuBarStatus { ok, warning, error };

// The fix offered beside the status line. Each is carried out as a fixed action, never as text run
// by a shell.
enum class MenuBarRemedy {
    accessibility,  // ask for accessibility and open the desktop's accessibility settings
    microphone,     // ask for microphone access and open the desktop's microphone privacy settings
    kivSettings,    // open Kiv's own settings window
    allowTyping,    // ask the desktop again to let Kiv type into other apps (its consent dialog)
};

struct MenuBarStatusLine {
    QString label;
    MenuBarStatus status = MenuBarStatus::ok;
    std::optional<MenuBarRemedy> remedy;
    friend bool operator==(const MenuBarStatusLine&, const MenuBarStatusLine&) = default;
};

// The first problem wins: permissions before the speech engine.
// typingRefused: the user declined the desktop's dialog that lets Kiv type into other apps.
MenuBarStatusLine menuBarStatus(bool accessibilityTrusted, MicrophoneAuthorization microphone,
    SpeechToTextService::State::Kind speech, bool typingRefused = false);

inline const QString typingRefusedStatus = QStringLiteral("Kiv may not type here — click to allow");

bool microphoneDenied(MicrophoneAuthorization microphone);

class AudioDevices;
class FocusedElement;
class MainQueue;
class SystemSettings;

// Carries out a remedy with fixed calls: the permission request (its answer shows at the next
// permission poll) and the matching settings page, or Kiv's own settings.
void performMenuBarRemedy(MenuBarRemedy remedy, FocusedElement& accessibility, AudioDevices& audio,
    SystemSettings& settings, MainQueue& queue, const std::function<void()>& showKivSettings);
