/*
 * Keeps one process-wide login-item implementation in a function-local static that starts as the
 * null one. setShared swaps in a replacement, falls back to the null one when given none, and
 * returns the one it replaced.
 */
#include "platform/LoginItems.h"

#include <utility>


namespace {
std::shared_ptr<LoginItems>& current()
{
    static std::shared_ptr<LoginItems> instance = std::make_shared<NullLoginItems>();
    return instance;
}
}  // namespace

LoginItems& LoginItems::shared() { return *current(); }

std::shared_ptr<LoginItems> LoginItems::setShared(std::shared_ptr<LoginItems> implementation)
{
    return std::exchange(current(), implementation ? std::move(implementation) : std::make_shared<NullLoginItems>());
}

void NullLoginItems::registerApp()
{
    // The null implementation's registration always throws. Callers read the message through
    // what() or localizedDescription().
    throw LoginItemError(QStringLiteral("Starting at login is not available on this system."));
}
