/*
 * Chooses the user-facing wording about the dictation key for each way keys can reach the app (the
 * KeyWatch route) and for each desktop. The desktop is read from XDG_CURRENT_DESKTOP and the sway
 * socket variable. forRoute() gives setup guidance only for the routes that need it. The other
 * functions pick between holding a named key and pressing the toggle shortcut, according to the
 * route.
 */
#include "app/KeyRouteGuidance.h"

#include "platform/DesktopShortcut.h"

#include <QStringList>

namespace KeyRouteGuidance {

Desktop desktopFrom(const QString& currentDesktop, bool swaySocket)
{
    // Entries are tried in order, case-insensitively, and the first known one wins: "ubuntu:GNOME"
    // gives gnome.
    for (const QString& name : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (name.compare(QLatin1String("GNOME"), Qt::CaseInsensitive) == 0)
            return Desktop::gnome;
        if (name.compare(QLatin1String("KDE"), Qt::CaseInsensitive) == 0)
            return Desktop::kde;
        if (name.compare(QLatin1String("sway"), Qt::CaseInsensitive) == 0)
            return Desktop::sway;
    }
    // SWAYSOCK counts only when no listed name matched, so "KDE" with the socket set still gives
    // kde.
    return swaySocket ? Desktop::sway : Desktop::other;
}

Desktop currentDesktop()
{
    return desktopFrom(qEnvironmentVariable("XDG_CURRENT_DESKTOP"), !qEnvironmentVariableIsEmpty("SWAYSOCK"));
}

std::optional<Text> forRoute(KeyWatch watch, Desktop desktop)
{
    const QString devicesOffer = QStringLiteral(
        "Or let Kiv read your keyboards and hold Right Ctrl as usual: \"Read the keyboard devices\" in Kiv's General "
        "settings (your user must be in the input group).");
    // Routes that already deliver the key get no guidance; the devices route gets a confirmation
    // with an empty third string; only none falls through to desktop-specific guidance.
    switch (watch) {
    case KeyWatch::whole:
    case KeyWatch::shortcut:
        return std::nullopt;
    case KeyWatch::inputDevices:
        return Text{QStringLiteral("Right Ctrl through the keyboard devices"),
            QStringLiteral("Kiv reads your keyboards directly, as you chose. Hold Right Ctrl to dictate; Shift and "
                           "Escape work as usual. A custom hotkey also reaches the app you're typing in."),
            QString()};
    case KeyWatch::none:
        break;
    }
    if (desktop == Desktop::sway) {
        // sway binds releases too, so Right Ctrl can be held as elsewhere.
        return Text{QStringLiteral("Bind Right Ctrl in sway's config"),
            QStringLiteral("This Wayland desktop lets no app see the Right Ctrl key. To hold it to dictate, add these "
                           "lines to ~/.config/sway/config and reload sway (Right Ctrl then no longer works as Ctrl "
                           "in apps):\n")
                + swayHoldLines
                + QStringLiteral("\nOr bind the command \"%1\" to a key: press it once to dictate, again to insert the "
                                 "text. Shift and Escape don't reach Kiv either way.")
                      .arg(toggleCommand),
            devicesOffer};
    }
    // Every desktop other than sway ends here, with a bind-a-shortcut text whose middle sentence
    // names the desktop's settings page.
    QString where;
    switch (desktop) {
    case Desktop::gnome:
        where = QStringLiteral("In Settings › Keyboard › View and Customize Shortcuts › Custom Shortcuts, add the "
                               "command \"%1\" with a key such as Super+D.").arg(toggleCommand);
        break;
    case Desktop::kde:
        where = QStringLiteral("In System Settings › Keyboard › Shortcuts, choose Add New › Command or Script, "
                               "enter \"%1\" and give it a key such as Meta+D.").arg(toggleCommand);
        break;
    case Desktop::sway:
    case Desktop::other:
        where = QStringLiteral("In your desktop's keyboard-shortcut settings, bind the command \"%1\" "
                               "to a key.").arg(toggleCommand);
        break;
    }
    return Text{QStringLiteral("Bind a shortcut to dictate"),
        QStringLiteral("This Wayland desktop lets no app see the Right Ctrl key. ") + where
            + QStringLiteral(" Press it once to dictate, again to insert the text. Shift and Escape don't reach Kiv "
                             "this way."),
        devicesOffer};
}

QString keyName(bool desktopAssigned, const QString& trigger)
{
    // Without a desktop-assigned shortcut the key is Right Ctrl; with one, it is the trigger
    // description, or a generic phrase when that description is empty.
    if (!desktopAssigned)
        return QStringLiteral("Right Ctrl");
    return trigger.isEmpty() ? QStringLiteral("your dictation shortcut") : trigger;
}

QString currentKeyName()
{
    const DesktopShortcut& shortcut = DesktopShortcut::shared();
    // Reads the shared DesktopShortcut on each call, so the name follows changes to the assigned
    // shortcut.
    return keyName(shortcut.isDesktopAssigned(), shortcut.triggerDescription());
}

// Only the whole route needs accessibility; every other route still pastes without it.
bool accessibilityOptional(KeyWatch watch) { return watch != KeyWatch::whole; }

QString accessibilityWhy(KeyWatch watch, bool desktopAssignedKey)
{
    // Only the whole route reaches the second branch, whose wording leaves out key detection when
    // the desktop assigns the key.
    if (accessibilityOptional(watch))
        return QStringLiteral("Dictation pastes without it. With it, Kiv sees the field and app you're typing in — "
                              "the caret, its text, a password field — so the text fits where it goes.");
    // Where the desktop assigns the key it does not come through accessibility.
    return desktopAssignedKey
        ? QStringLiteral("Sees where your cursor is, and pastes text into other apps.")
        : QStringLiteral("Detects the Right Ctrl key, sees where your cursor is, and pastes text into other apps.");
}

QString readyNotice(KeyWatch watch, const QString& keyName)
{
    // The none route ignores keyName, since no key reaches the app; the user presses the shortcut
    // bound to the command instead.
    if (watch == KeyWatch::none)
        return QStringLiteral("Press your kiv --toggle shortcut to dictate.");
    return QStringLiteral("Hold %1 to dictate.").arg(keyName);
}

QString setupFinishedNotice(KeyWatch watch, const QString& keyName)
{
    // Example: the inputDevices route with "Right Ctrl" gives "Setup finished. Hold Right Ctrl in
    // any app and start talking."
    const QString how = watch == KeyWatch::none ? QStringLiteral("Press your kiv --toggle shortcut")
                                                : QStringLiteral("Hold %1").arg(keyName);
    return QStringLiteral("Setup finished. %1 in any app and start talking.").arg(how);
}

namespace {
// The gesture that starts a dictation on the route, after "with".
QString dictationGesture(KeyWatch watch, const QString& keyName)
{
    // Fills the "with %1" slot of the accessibility notices below.
    return watch == KeyWatch::none ? QStringLiteral("your kiv --toggle shortcut") : keyName;
}
}  // namespace

// Keys and pastes do not go through the accessibility bus: without it a dictation still pastes,
// but Kiv cannot see the field it goes into (its text, caret, or that it is a password field).
QString accessibilityNeededNotice(KeyWatch watch, const QString& keyName)
{
    // The none route names the toggle shortcut here; other routes name the key, for example
    // "dictation with Right Ctrl pastes".
    return QStringLiteral("Turn on accessibility in the desktop's accessibility settings — until you do, dictation "
                          "with %1 pastes without Kiv seeing the field you're typing in.")
        .arg(dictationGesture(watch, keyName));
}

QString accessibilityLostNotice(KeyWatch watch, const QString& keyName)
{
    return QStringLiteral("Accessibility was turned off. Dictation with %1 still pastes, but Kiv can't see the field "
                          "you're typing in until you turn it back on in the desktop's accessibility settings.")
        .arg(dictationGesture(watch, keyName));
}

QString practicePlaceholder(KeyWatch watch, const QString& keyName)
{
    // The none route asks for a press of the toggle shortcut; other routes ask the user to hold
    // the named key while speaking.
    if (watch == KeyWatch::none)
        return QStringLiteral("Press your kiv --toggle shortcut + speak…");
    return QStringLiteral("Hold %1 + speak your message…").arg(keyName);
}

// True only for whole and inputDevices; cleanupNote() uses it to decide whether to mention
// shifting to a tone.
bool modifierKeysReachKiv(KeyWatch watch)
{
    // A desktop shortcut brings Kiv only its own presses; the command brings no key at all.
    return watch == KeyWatch::whole || watch == KeyWatch::inputDevices;
}

QString anyAppInvitation(KeyWatch watch, const QString& keyName)
{
    // The none route puts toggleCommand inside the shortcut phrase, unlike readyNotice(), which
    // uses fixed wording.
    const QString how = watch == KeyWatch::none ? QStringLiteral("press your %1 shortcut").arg(toggleCommand)
                                                : QStringLiteral("hold %1").arg(keyName);
    return QStringLiteral("Kiv is most useful when it's already there — %1 in any app and start talking, without "
                          "launching anything first. Shall it start when you log in?")
        .arg(how);
}

QString cleanupNote(KeyWatch watch)
{
    // Routes where Shift reaches the app describe shifting to a tone; the rest point to the
    // default mode instead.
    const QString tone = modifierKeysReachKiv(watch)
        ? QStringLiteral("When you Shift to a tone, Kiv turns what you said into a written message in that tone.")
        : QStringLiteral("When a dictation is in a tone (your default mode), Kiv turns what you said into a "
                         "written message in that tone.");
    return QStringLiteral("Polishes punctuation, casing, and obvious mis-hearings with a small local model — fully "
                          "offline and private. Downloads the chosen model on first use. ")
        + tone;
}

}  // namespace KeyRouteGuidance
