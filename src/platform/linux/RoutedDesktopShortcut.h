#pragma once

#include "platform/DesktopShortcut.h"

#include <memory>

// The desktop's shortcut for the dictation key through whichever route the session has now: one
// that comes after start-up (a shortcuts portal that answered late) behind the same object the
// views hold. Until then the desktop assigns nothing.
class RoutedDesktopShortcut : public DesktopShortcut {
    Q_OBJECT
public:
    // Says changed() when the route is another.
    void setRoute(std::shared_ptr<DesktopShortcut> route);

    bool isDesktopAssigned() const override { return m_route && m_route->isDesktopAssigned(); }
    QString triggerDescription() const override { return m_route ? m_route->triggerDescription() : QString(); }

private:
    std::shared_ptr<DesktopShortcut> m_route;
    QMetaObject::Connection m_relay;
};
