/*
 * Turns application state into what the menu-bar window shows and does. It covers the status line
 * with its colour and remedy, the shortcut rows, the dictation row, the captions and whether the
 * language notice is shown. Every function takes plain values and returns plain values, so the
 * view calls them again on each rebuild. resolve() maps a Remedy, usually one produced by
 * statusLine(), to a Resolution that the view then carries out.
 */
#include "ui/menubar/MenuBarModel.h"

#include <QUrl>

namespace MenuBarModel {

StatusLine statusLine(bool accessibilityTrusted, MicrophoneAuthorization microphone, SpeechToTextService::State::Kind speech)
{
    using K = SpeechToTextService::State::Kind;
    // Permissions are checked before the model. With both accessibility and the microphone off,
    // only the accessibility line shows.
    if (!accessibilityTrusted)
        return {QStringLiteral("Accessibility access off"), Status::error, Remedy{Remedy::Kind::accessibility, {}}};
    // Only restricted and denied block here; any other microphone state falls through to the
    // speech state.
    if (microphone == MicrophoneAuthorization::restricted || microphone == MicrophoneAuthorization::denied)
        return {QStringLiteral("Microphone access off"), Status::error, Remedy{Remedy::Kind::microphone, {}}};
    switch (speech) {
    case K::uninitialized:
    case K::loading:
        // No remedy is attached, so the view draws this line as a plain row rather than a button.
        return {QStringLiteral("Preparing model…"), Status::warning, std::nullopt};
    case K::error:
        return {QStringLiteral("Model failed to load"), Status::error, Remedy{Remedy::Kind::kivSettings, {}}};
    case K::ready:
    case K::transcribing:
        break;
    }
    // Ready and transcribing both end here as "Ready"; so does any speech kind the switch does not
    // list.
    return {QStringLiteral("Ready"), Status::ok, std::nullopt};
}

QString unavailableLabel()
{
    return QStringLiteral("Status unavailable");
}

QColor statusColor(const std::optional<StatusLine>& line, const Theme& theme, bool dark)
{
    // An absent line means the view has no delegate, and it gets the same danger colour as an
    // error.
    if (!line)
        return theme.danger.resolve(dark);
    switch (line->status) {
    case Status::ok:
        return theme.success.resolve(dark);
    case Status::warning:
        return theme.warning.resolve(dark);
    case Status::error:
        break;
    }
    return theme.danger.resolve(dark);
}

QList<ShortcutRow> shortcutRows(const std::optional<QString>& customHotkeyDisplay, KeyWatch watch,
                                KeyRouteGuidance::Desktop desktop)
{
    // With watch none on sway, two rows are returned: the held start/stop key and the toggle. On
    // any other desktop with watch none, only the toggle row is returned.
    if (watch == KeyWatch::none && desktop == KeyRouteGuidance::Desktop::sway)
        return {{QStringLiteral("Hold to talk"), QStringLiteral("your kiv --start/--stop key")},
            {QStringLiteral("Talk"), QStringLiteral("your kiv --toggle shortcut")}};
    if (watch == KeyWatch::none)
        return {{QStringLiteral("Talk"), QStringLiteral("your kiv --toggle shortcut")}};
    // Keys do reach Kiv on this path, so Shift and Escape are listed. With no custom hotkey the
    // Talk row reads "hold Right Ctrl".
    return {
        {QStringLiteral("Talk"), customHotkeyDisplay ? *customHotkeyDisplay : QStringLiteral("hold Right Ctrl")},
        {QStringLiteral("Switch modes"), QStringLiteral("shift")},
        {QStringLiteral("Cancel"), QStringLiteral("esc")},
    };
}

MenuRow dictationRow(bool dictating)
{
    if (dictating)
        return {QStringLiteral("Stop & Insert"), QStringLiteral("stop.fill")};
    return {QStringLiteral("Start Listening"), QStringLiteral("mic.fill")};
}

QString versionCaption(const QString& shortVersion, const QString& build)
{
    const QString dash = QStringLiteral("—");
    // For example, ("1.2", "") gives "Version 1.2 (—)", and two empty strings give "Version —
    // (—)".
    return QStringLiteral("Version %1 (%2)").arg(shortVersion.isEmpty() ? dash : shortVersion, build.isEmpty() ? dash : build);
}

QString notificationHint(bool serverShowsNoButtons)
{
    return serverShowsNoButtons ? QStringLiteral("This desktop's notifications show no buttons, so Kiv asks its questions here.")
                                : QStringLiteral("This desktop shows no notifications, so Kiv asks its questions here.");
}

bool languageNoticeVisible(bool platformAnalyzerAvailable, bool seen)
{
    return platformAnalyzerAvailable && !seen;
}

Resolution resolve(const Remedy& remedy)
{
    Resolution r;
    switch (remedy.kind) {
    case Remedy::Kind::accessibility:
        // The pane request and the accessibility prompt both go to the view, which sends the
        // prompt before opening the pane.
        r.action = Resolution::Action::openSettingsPane;
        r.pane = Resolution::Pane::accessibility;
        r.promptAccessibility = true;
        return r;
    case Remedy::Kind::microphone:
        r.action = Resolution::Action::openSettingsPane;
        r.pane = Resolution::Pane::microphone;
        r.requestMicrophone = true;
        return r;
    case Remedy::Kind::kivSettings:
        // The one status with this remedy is the speech model's failure: its page is Transcription.
        r.section = SettingsSection::transcription;
        return r;
    // askOnly opens no pane, URL or window; the accessibility prompt is its only effect.
    case Remedy::Kind::allowTyping:
        r.action = Resolution::Action::askOnly;
        r.promptAccessibility = true;
        return r;
    case Remedy::Kind::systemSettings: {
        // Strict parsing plus the absolute check means that text such as "settings" or a malformed
        // URL leaves the action at its default, openKivSettings, with no section. The view then
        // opens Kiv's settings at the last page.
        const QUrl url(remedy.url, QUrl::StrictMode);
        if (url.isValid() && !url.isRelative()) {
            r.action = Resolution::Action::openUrl;
            r.url = url.toString();
        }
        return r;
    }
    }
    // Reached only for a kind value outside the enum; the default Resolution opens Kiv's settings
    // at the page last chosen.
    return r;
}

}  // namespace MenuBarModel
