#include "platform/linux/WaylandRoutes.h"

#include "core/Log.h"
#include "platform/KeyEvents.h"
#include "platform/Pasteboard.h"
#include "core/Paths.h"
#include "platform/linux/PortalClipboard.h"
#include "platform/linux/PortalKeyPost.h"
#include "platform/linux/PortalRemoteDesktop.h"
#include "platform/linux/WaylandConnection.h"

#include <QDBusConnection>

WaylandRoutes WaylandRoutes::choose()
{
    WaylandRoutes routes;
    routes.connection = WaylandConnection::connectTo();
    if (!routes.connection)
        Log::line(QStringLiteral("[KIV] Wayland session, but no compositor answered on WAYLAND_DISPLAY"));
    choosePortalRoutes(routes);
    return routes;
}

// GNOME offers neither a virtual keyboard nor data-control: the remote-desktop portal types there,
// in one session for the whole run whose consent the portal can keep (restore token).
void WaylandRoutes::choosePortalRoutes(WaylandRoutes& routes)
{
    if (routes.keyPost)
        return;
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!PortalRemoteDesktop::offersKeyboard(bus)) {
        Log::line(QStringLiteral("[KIV] no remote-desktop portal with a keyboard on the session bus"));
        return;
    }
    auto session = std::make_shared<PortalRemoteDesktop>(
        bus, Paths::applicationSupport() + QStringLiteral("/remote-desktop-token"));
    // The clipboard comes with the session where the portal has it; it is asked for before Start.
    const bool withClipboard = !routes.pasteboard && PortalClipboard::offeredOn(bus);
    session->setWantsClipboard(withClipboard);
    if (withClipboard)
        routes.pasteboard = std::make_shared<PortalClipboard>(session);
    else if (!routes.pasteboard)
        Log::line(QStringLiteral("[KIV] the desktop portal has no clipboard; the dictation's text cannot be pasted here"));
    session->start();
    routes.keyPost = std::make_shared<PortalKeyPost>(session);
}
