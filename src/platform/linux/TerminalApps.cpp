/*
 * Decides whether an application is a terminal emulator. A desktop entry listing the
 * TerminalEmulator category settles it at once; otherwise the application's id, lower-cased, is
 * looked up in a fixed list. frontmostIsTerminal takes the frontmost application's identifier,
 * looks up its desktop entry, and passes both to isTerminal.
 */
#include "platform/linux/TerminalApps.h"

#include "platform/FrontmostApplication.h"
#include "platform/linux/DesktopEntry.h"

#include <QSet>

namespace {

// Window classes and desktop ids of terminals, lower-cased, for those found without an entry.
const QSet<QString>& knownTerminals()
{
    // Built once, on the first call. Lookups lower-case the id first, so every entry here must be
    // lower-case.
    static const QSet<QString> names = {
        "xterm", "uxterm", "rxvt", "urxvt", "urxvt-256color", "gnome-terminal", "gnome-terminal-server",
        "org.gnome.terminal", "org.gnome.console", "kgx", "org.gnome.ptyxis", "ptyxis", "konsole",
        "org.kde.konsole", "yakuake", "org.kde.yakuake", "xfce4-terminal", "lxterminal", "qterminal",
        "mate-terminal", "tilix", "com.gexperts.tilix", "terminator", "alacritty", "kitty", "wezterm",
        "org.wezfurlong.wezterm", "foot", "footclient", "st", "st-256color", "sakura", "guake", "tilda",
        "terminology", "cool-retro-term", "deepin-terminal", "io.elementary.terminal", "termite",
        "eterm", "aterm", "contour", "blackbox", "com.raggesilver.blackbox", "ghostty", "com.mitchellh.ghostty",
    };
    return names;
}

}  // namespace

namespace TerminalApps {

bool isTerminal(const QString& appId, const QStringList& categories)
{
    if (categories.contains(QStringLiteral("TerminalEmulator")))
        return true;
    // An empty id never matches. A window class "Alacritty" becomes "alacritty" and is found.
    return !appId.isEmpty() && knownTerminals().contains(appId.toLower());
}

bool frontmostIsTerminal()
{
    const std::optional<RunningApplication> app = FrontmostApplication::shared().current();
    // With no frontmost application, or one without an identifier, the answer is "not a terminal".
    if (!app || !app->bundleIdentifier)
        return false;
    const QString& id = *app->bundleIdentifier;
    const std::optional<DesktopEntry> entry = DesktopEntry::find({id}, QString());
    // Without a desktop entry the categories are empty, so only the known-terminals list can say
    // yes.
    return isTerminal(id, entry ? entry->categories : QStringList());
}

}  // namespace TerminalApps
