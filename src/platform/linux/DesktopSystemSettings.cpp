#include "platform/linux/DesktopSystemSettings.h"

#include "core/Log.h"

#include <QProcess>

namespace {

QString gnomePanel(SettingsPane pane)
{
    switch (pane) {
    case SettingsPane::microphone:
        return QStringLiteral("microphone");
    case SettingsPane::accessibility:
        return QStringLiteral("universal-access");
    case SettingsPane::notifications:
        return QStringLiteral("notifications");
    case SettingsPane::sound:
        return QStringLiteral("sound");
    case SettingsPane::keyboard:
        return QStringLiteral("keyboard");
    case SettingsPane::loginItems:
        // GNOME's settings have no page for programs started at login.
        return {};
    }
    return {};
}

QString kdeModule(SettingsPane pane)
{
    switch (pane) {
    case SettingsPane::microphone:
        return QStringLiteral("kcm_pulseaudio");
    case SettingsPane::accessibility:
        return QStringLiteral("kcm_access");
    case SettingsPane::notifications:
        return QStringLiteral("kcm_notifications");
    case SettingsPane::sound:
        return QStringLiteral("kcm_pulseaudio");
    case SettingsPane::keyboard:
        return QStringLiteral("kcm_keyboard");
    case SettingsPane::loginItems:
        return QStringLiteral("kcm_autostart");
    }
    return {};
}

}  // namespace

DesktopSystemSettings::DesktopSystemSettings(QString desktop, Launcher launcher)
    : m_desktop(desktop.isEmpty() ? qEnvironmentVariable("XDG_CURRENT_DESKTOP") : std::move(desktop))
    , m_launcher(std::move(launcher))
{
    if (!m_launcher)
        m_launcher = [](const QString& program, const QStringList& arguments) {
            return QProcess::startDetached(program, arguments);
        };
}

QStringList DesktopSystemSettings::command(const QString& desktop, SettingsPane pane)
{
    // The first desktop in the list that we know wins, as the list is ordered by preference.
    const QStringList names = desktop.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& raw : names) {
        const QString name = raw.trimmed().toUpper();
        if (name == QLatin1String("GNOME")) {
            const QString panel = gnomePanel(pane);
            return panel.isEmpty() ? QStringList() : QStringList{QStringLiteral("gnome-control-center"), panel};
        }
        if (name == QLatin1String("KDE"))
            return {QStringLiteral("systemsettings"), kdeModule(pane)};
    }
    return {};
}

bool DesktopSystemSettings::canOpen(SettingsPane pane) const { return !command(m_desktop, pane).isEmpty(); }

bool DesktopSystemSettings::open(SettingsPane pane)
{
    QStringList arguments = command(m_desktop, pane);
    if (arguments.isEmpty()) {
        Log::line(QStringLiteral("[KIV] no settings application known for desktop \"%1\"").arg(m_desktop));
        return false;
    }
    const QString program = arguments.takeFirst();
    if (m_launcher(program, arguments))
        return true;
    Log::line(QStringLiteral("[KIV] could not start %1").arg(program));
    return false;
}
