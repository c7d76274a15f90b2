#pragma once

#include "platform/LoginItems.h"

// Starting at login through an XDG autostart entry, <folder>/<appId>.desktop, where folder is
// $XDG_CONFIG_HOME/autostart. The entry is enabled when it exists and neither says Hidden=true
// nor X-GNOME-Autostart-enabled=false. It is always written whole, replacing whatever was there,
// and removed to unregister. Approval is never required.
class XdgAutostart : public LoginItems {
public:
    // executable: the program to start; empty means loginProgram() for this process.
    // folder: empty means $XDG_CONFIG_HOME/autostart (or ~/.config/autostart).
    explicit XdgAutostart(QString appId = QStringLiteral("kiv"), QString executable = {}, QString folder = {});

    LoginItemStatus status() override;
    void registerApp() override;
    void unregisterApp() override;

    QString entryPath() const;
    // The program a login item starts: the running binary when it is an installed Kiv; from a
    // build, an installed Kiv found on the search path when there is one (a build folder comes and
    // goes), else the build's binary.
    static QString loginProgram(const QString& runningBinary, const QStringList& searchPath);
    // The entry's full text for an executable. TryExec makes the session skip the entry once the
    // program is gone (Kiv uninstalled, a build removed) instead of failing at every login.
    static QString entryText(const QString& executable);
    // One argument of an Exec key, quoted where the Desktop Entry rules require it, then escaped
    // as a string value.
    static QString execArgument(const QString& argument);

private:
    QString m_appId;
    QString m_executable;
    QString m_folder;
};
