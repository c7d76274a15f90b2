#include "platform/DesktopAppearance.h"

namespace {
std::shared_ptr<DesktopAppearance>& current()
{
    static std::shared_ptr<DesktopAppearance> instance = std::make_shared<NullDesktopAppearance>();
    return instance;
}
}  // namespace

DesktopAppearance& DesktopAppearance::shared() { return *current(); }

void DesktopAppearance::setShared(std::shared_ptr<DesktopAppearance> implementation)
{
    current() = implementation ? std::move(implementation) : std::make_shared<NullDesktopAppearance>();
}
