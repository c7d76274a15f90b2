#pragma once

#include "platform/FrontmostApplication.h"
#include "platform/linux/DesktopEntry.h"

#include <QByteArray>
#include <QHash>
#include <QString>

struct _XDisplay;

// The application of the active window (EWMH _NET_ACTIVE_WINDOW): its identity is the desktop-file
// id when one is found (application-id hints, then WM_CLASS), else the WM_CLASS class; its name is
// the desktop file's Name, else the class; its process is _NET_WM_PID.
class X11FrontmostApplication : public FrontmostApplication {
public:
    // An empty display name means $DISPLAY.
    explicit X11FrontmostApplication(const QByteArray& displayName = QByteArray());
    ~X11FrontmostApplication() override;
    X11FrontmostApplication(const X11FrontmostApplication&) = delete;
    X11FrontmostApplication& operator=(const X11FrontmostApplication&) = delete;

    bool isConnected() const { return m_display != nullptr; }
    std::optional<RunningApplication> current() override;

private:
    using Identity = DesktopEntry::Identity;
    Identity identify(const QStringList& applicationIds, const QString& windowClass, const QString& instanceName);

    _XDisplay* m_display = nullptr;
    // Desktop files are looked up once per window class for the life of the process.
    QHash<QString, Identity> m_identities;
};
