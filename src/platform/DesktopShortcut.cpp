#include "platform/DesktopShortcut.h"

namespace {
std::shared_ptr<DesktopShortcut>& current()
{
    static std::shared_ptr<DesktopShortcut> instance = std::make_shared<NullDesktopShortcut>();
    return instance;
}
}  // namespace

DesktopShortcut& DesktopShortcut::shared() { return *current(); }

void DesktopShortcut::setShared(std::shared_ptr<DesktopShortcut> implementation)
{
    current() = implementation ? std::move(implementation) : std::make_shared<NullDesktopShortcut>();
}
