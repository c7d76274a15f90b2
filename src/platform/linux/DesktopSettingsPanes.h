#pragma once

#include "platform/SystemSettingsPanes.h"

#include <QStringList>
#include <functional>

// The settings application of the running desktop (XDG_CURRENT_DESKTOP): GNOME's
// gnome-control-center or KDE's systemsettings, started with a fixed argument list.
class DesktopSettingsPanes : public SystemSettingsPanes {
public:
    using Launcher = std::function<bool(const QString& program, const QStringList& arguments)>;

    // An empty launcher starts the program detached.
    explicit DesktopSettingsPanes(QString currentDesktop, Launcher launcher = {});

    void open(Pane pane) override;

    // The program and its arguments for a pane on a desktop; empty when the desktop has none.
    static QStringList command(const QString& currentDesktop, Pane pane);

private:
    QString m_desktop;
    Launcher m_launcher;
};
