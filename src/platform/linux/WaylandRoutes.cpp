#include "platform/linux/WaylandRoutes.h"

#include "core/Log.h"
#include "platform/KeyEvents.h"
#include "platform/Pasteboard.h"
#include "platform/linux/PortalGlobalShortcuts.h"
#include "platform/linux/WaylandConnection.h"

#include <QDBusConnection>

WaylandRoutes WaylandRoutes::choose()
{
    WaylandRoutes routes;
    routes.connection = WaylandConnection::connectTo();
    if (!routes.connection)
        Log::line(QStringLiteral("[KIV] Wayland session, but no compositor answered on WAYLAND_DISPLAY"));
    chooseKeyWatchPortal(routes);
    return routes;
}

// The desktop's global-shortcuts portal, where it offers one: the user's binding, held or tapped.
void WaylandRoutes::chooseKeyWatchPortal(WaylandRoutes& routes)
{
    if (routes.keyWatch || !PortalGlobalShortcuts::isOffered(QDBusConnection::sessionBus()))
        return;
    auto portal = std::make_shared<PortalGlobalShortcuts>();
    portal->open();
    routes.keyWatch = portal;
    routes.desktopShortcut = portal;
}
