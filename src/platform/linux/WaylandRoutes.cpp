#include "platform/linux/WaylandRoutes.h"

#include "core/Log.h"
#include "platform/KeyEvents.h"
#include "platform/Pasteboard.h"
#include "platform/linux/WaylandConnection.h"

WaylandRoutes WaylandRoutes::choose()
{
    WaylandRoutes routes;
    routes.connection = WaylandConnection::connectTo();
    if (!routes.connection)
        Log::line(QStringLiteral("[KIV] Wayland session, but no compositor answered on WAYLAND_DISPLAY"));
    return routes;
}
