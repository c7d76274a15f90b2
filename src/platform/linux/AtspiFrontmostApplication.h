#pragma once

#include "platform/FrontmostApplication.h"
#include "platform/linux/DesktopEntry.h"

#include <QHash>
#include <QString>

// The application of the active window as the accessibility bus sees it: for sessions without
// _NET_ACTIVE_WINDOW (Wayland), where the compositor tells no client which window is in front.
// Each application's top-level windows carry the "active" state; the first application holding
// one is in front. Its identity is the desktop-file id when one is found (the application's name
// on the bus, then its program name), else that name; its process is the bus peer's.
// Kiv's own windows are answered in-process: asking ourselves over the bus would wait on the
// blocked main thread.
class AtspiFrontmostApplication : public FrontmostApplication {
public:
    AtspiFrontmostApplication();
    ~AtspiFrontmostApplication() override;
    AtspiFrontmostApplication(const AtspiFrontmostApplication&) = delete;
    AtspiFrontmostApplication& operator=(const AtspiFrontmostApplication&) = delete;

    std::optional<RunningApplication> current() override;

    // The longest a look through the applications may take; a hung application costs one
    // time-out of the bus, and the look ends when this is spent.
    static constexpr int scanMilliseconds = 1500;

private:
    using Identity = DesktopEntry::Identity;
    Identity identify(const QString& busName, qint64 processIdentifier);
    std::optional<RunningApplication> ownApplication() const;

    bool m_started = false;
    bool m_logged = false;
    // Desktop files are looked up once per application name and program.
    QHash<QString, Identity> m_identities;
};
