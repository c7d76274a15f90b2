/*
 * Forwards every call to the current route, with a NullPasteboard standing in whenever the route
 * given is null.
 */
#include "platform/linux/RoutedPasteboard.h"

RoutedPasteboard::RoutedPasteboard(std::shared_ptr<Pasteboard> route) { setRoute(std::move(route)); }

void RoutedPasteboard::setRoute(std::shared_ptr<Pasteboard> route)
{
    m_route = route ? std::move(route) : std::make_shared<NullPasteboard>();
}
