#pragma once

#include "platform/SystemSettings.h"

#include <QStringList>
#include <functional>

// Opens a settings page with the settings application of the desktop in use: GNOME's
// gnome-control-center with a panel, KDE's systemsettings with a module. The command is fixed
// per desktop and page and is started with an argument list, never through a shell.
class DesktopSystemSettings : public SystemSettings {
public:
    // Starts a program detached; true when it started.
    using Launcher = std::function<bool(const QString& program, const QStringList& arguments)>;

    // desktop: XDG_CURRENT_DESKTOP's value (a colon-separated list); empty reads the environment.
    explicit DesktopSystemSettings(QString desktop = {}, Launcher launcher = {});

    bool open(SettingsPane pane) override;
    bool canOpen(SettingsPane pane) const override;

    // Program followed by its arguments; empty when the desktop has no known settings page.
    static QStringList command(const QString& desktop, SettingsPane pane);

private:
    QString m_desktop;
    Launcher m_launcher;
};
