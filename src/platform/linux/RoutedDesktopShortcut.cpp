/*
 * Swaps the route the shortcut answers through, relays the new route's changed() as its own, and
 * drops the old relay.
 */
#include "platform/linux/RoutedDesktopShortcut.h"

void RoutedDesktopShortcut::setRoute(std::shared_ptr<DesktopShortcut> route)
{
    if (route == m_route)
        return;
    disconnect(m_relay);
    m_route = std::move(route);
    if (m_route)
        m_relay = connect(m_route.get(), &DesktopShortcut::changed, this, &DesktopShortcut::changed);
    emit changed();
}
