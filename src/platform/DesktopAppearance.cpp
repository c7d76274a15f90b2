/*
 * Keeps the process-wide DesktopAppearance, a NullDesktopAppearance at first; setShared() replaces
 * it, returns the previous one, and substitutes a new null one for null.
 */
#include "platform/DesktopAppearance.h"

#include <utility>


namespace {
std::shared_ptr<DesktopAppearance>& current()
{
    static std::shared_ptr<DesktopAppearance> instance = std::make_shared<NullDesktopAppearance>();
    return instance;
}
}  // namespace

DesktopAppearance& DesktopAppearance::shared() { return *current(); }

std::shared_ptr<DesktopAppearance> DesktopAppearance::setShared(std::shared_ptr<DesktopAppearance> implementation)
{
    return std::exchange(current(), implementation ? std::move(implementation) : std::make_shared<NullDesktopAppearance>());
}
