/*
 * Holds the one DesktopShortcut behind shared(), a NullDesktopShortcut until setShared() installs
 * another; null puts a fresh null one back, and the replaced one is returned.
 */
#include "platform/DesktopShortcut.h"

#include <utility>


namespace {
std::shared_ptr<DesktopShortcut>& current()
{
    static std::shared_ptr<DesktopShortcut> instance = std::make_shared<NullDesktopShortcut>();
    return instance;
}
}  // namespace

DesktopShortcut& DesktopShortcut::shared() { return *current(); }

std::shared_ptr<DesktopShortcut> DesktopShortcut::setShared(std::shared_ptr<DesktopShortcut> implementation)
{
    return std::exchange(current(), implementation ? std::move(implementation) : std::make_shared<NullDesktopShortcut>());
}
