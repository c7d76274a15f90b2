#pragma once

#include "platform/AudioDevices.h"
#include "app/KeyRouteGuidance.h"
#include "app/SettingsSection.h"
#include "platform/KeyEvents.h"
#include "speech/SpeechToTextService.h"
#include "ui/theme/Theme.h"

#include <QObject>
#include <QString>
#include <optional>

// What the menu-bar window shows and does, as plain functions of the delegate's state.
namespace MenuBarModel {

enum class Status { ok, warning, error };

struct Remedy {
    enum class Kind { systemSettings, accessibility, microphone, kivSettings, allowTyping };
    Kind kind = Kind::kivSettings;
    QString url;  // systemSettings only
    friend bool operator==(const Remedy&, const Remedy&) = default;
};

struct StatusLine {
    QString label;
    Status status = Status::ok;
    std::optional<Remedy> remedy;
    friend bool operator==(const StatusLine&, const StatusLine&) = default;
};

// The status line from the permissions and the speech service, first blocking condition first.
StatusLine statusLine(bool accessibilityTrusted, MicrophoneAuthorization microphone, SpeechToTextService::State::Kind speech);

// Label shown when the application has not finished starting.
QString unavailableLabel();
// Dot colour: success, warning or danger; danger with no delegate.
QColor statusColor(const std::optional<StatusLine>& line, const Theme& theme, bool dark);

struct ShortcutRow {
    QString label;
    QString keys;
    friend bool operator==(const ShortcutRow&, const ShortcutRow&) = default;
};
// "Talk", "Switch modes", "Cancel"; the custom hotkey's display text replaces "hold Right Ctrl".
// Where no key reaches Kiv (watch none) only the commands bound in the desktop talk (on sway also the
// held key bound to start and stop), and Shift and Escape, which cannot reach Kiv, are not offered.
QList<ShortcutRow> shortcutRows(const std::optional<QString>& customHotkeyDisplay, KeyWatch watch = KeyWatch::whole,
                                KeyRouteGuidance::Desktop desktop = KeyRouteGuidance::Desktop::other);

struct MenuRow {
    QString title;
    QString symbol;
};
MenuRow dictationRow(bool dictating);

// "Version 1.2 (45)"; a missing part reads "—".
QString versionCaption(const QString& shortVersion, const QString& build);

// The line that says why Kiv's questions show in the window: no notification server at all, or
// one that shows notifications without their buttons.
QString notificationHint(bool serverShowsNoButtons);

// The dictation-languages notice needs the platform's multi-language recogniser.
bool languageNoticeVisible(bool platformAnalyzerAvailable, bool seen);

// What resolving a remedy does.
struct Resolution {
    // askOnly: the prompt is all (the desktop shows its own dialog).
    enum class Action { openSettingsPane, openUrl, openKivSettings, askOnly };
    Action action = Action::openKivSettings;
    bool promptAccessibility = false;   // ask the desktop to turn accessibility on first
    bool requestMicrophone = false;     // ask for microphone access first (result unused)
    enum class Pane { accessibility, microphone };
    Pane pane = Pane::accessibility;
    QString url;
    // openKivSettings: the page that holds the fix; none keeps the page last chosen.
    std::optional<SettingsSection> section;
};
// A URL that does not parse as an absolute address falls back to the settings window.
Resolution resolve(const Remedy& remedy);

inline const QString languageNoticeSeenKey = QStringLiteral("noticeSeen.dictationLanguages");
inline const QString remedyHelp = QStringLiteral("Open the settings needed to fix this");

}  // namespace MenuBarModel
