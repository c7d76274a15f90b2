#pragma once

#include "platform/KeyEvents.h"

#include <QString>
#include <optional>

// What onboarding and the settings tell the user about the dictation key where it is not simply
// held anywhere (Wayland): the route this desktop gives Kiv and what to do about it.
namespace KeyRouteGuidance {

enum class Desktop { gnome, kde, sway, other };
// From $XDG_CURRENT_DESKTOP, a colon-separated list ("ubuntu:GNOME", "KDE"); a list that names none
// of them is sway's where sway's socket is set (older sway sets no desktop name).
Desktop desktopFrom(const QString& currentDesktop, bool swaySocket = false);
// This session's.
Desktop currentDesktop();

struct Text {
    QString title;
    QString body;
    // The input devices as the other way, when Kiv may offer it; empty otherwise.
    QString inputDevices;
};
// Nothing when the usual words about holding Right Ctrl hold.
std::optional<Text> forRoute(KeyWatch watch, Desktop desktop);

// The key in running text, as the windows name it (DictationKeyText): "Right Ctrl" where Kiv watches
// it, the desktop's trigger ("Ctrl+Alt+D") where a shortcuts portal assigns it, "your dictation
// shortcut" while none is assigned.
QString keyName(bool desktopAssigned, const QString& trigger);
// The same for this session's key (DesktopShortcut::shared()).
QString currentKeyName();

// Whether accessibility is only for seeing the field and the app in front: on the Wayland routes
// keys and pastes come through the desktop's own ways, never the accessibility bus (on X11 the
// same grant covers the input extensions that watch keys and type).
bool accessibilityOptional(KeyWatch watch);
// The guide's words on accessibility where typing is open.
QString accessibilityWhy(KeyWatch watch, bool desktopAssignedKey);

// The notification that Kiv is ready, and the one at the end of its setup: the gesture of the route,
// never a key that cannot reach Kiv.
QString readyNotice(KeyWatch watch, const QString& keyName);
QString setupFinishedNotice(KeyWatch watch, const QString& keyName);
// The warnings that accessibility is off (at launch) or was turned off (while running): what it
// takes from a dictation on the route, which still pastes.
QString accessibilityNeededNotice(KeyWatch watch, const QString& keyName);
QString accessibilityLostNotice(KeyWatch watch, const QString& keyName);

// What the practice field invites the user to do: the key to hold, or the shortcut to press
// where no key reaches Kiv.
QString practicePlaceholder(KeyWatch watch, const QString& keyName);

// The dictation command as the texts name it, kept whole on one line where they wrap.
inline const QString toggleCommand = QStringLiteral("kiv\u00A0-\u2060-\u2060toggle");
// The two lines of sway's config that make a held key dictate: the compositor runs the start on the
// press and the stop on the release.
inline const QString swayHoldLines = QStringLiteral(
    "bindsym --no-repeat Control_R exec kiv --start\nbindsym --release Control_R exec kiv --stop");

// Whether Shift (to a tone) and Escape (to dismiss the card) reach Kiv wherever the focus is: not
// through a desktop shortcut, which brings only its own presses, nor where the command stands in
// for the key.
bool modifierKeysReachKiv(KeyWatch watch);

// The last page of the guide: how to dictate in any app, with the key named as keyName.
QString anyAppInvitation(KeyWatch watch, const QString& keyName);

// The settings' note on cleanup, whose last words say how a dictation comes to be in a tone.
QString cleanupNote(KeyWatch watch);

// Beside the switch that lets Kiv read the keyboard devices.
inline const QString inputDevicesNote = QStringLiteral(
    "Kiv then reads your keyboards directly, so Right Ctrl, Shift and Escape work as on other desktops. It sees "
    "every key you type and uses them only for dictation. Your user must be in the input group (sudo usermod -aG "
    "input $USER, then log out and back in). Takes effect the next time Kiv starts.");

}  // namespace KeyRouteGuidance
