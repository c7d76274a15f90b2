/*
 * Holds the one process-wide ApplicationBundle behind shared(), a NullApplicationBundle until
 * setShared() swaps in another and hands back the one it replaced.
 */
#include "platform/ApplicationBundle.h"

#include <utility>


namespace {
std::shared_ptr<ApplicationBundle>& current()
{
    static std::shared_ptr<ApplicationBundle> instance = std::make_shared<NullApplicationBundle>();
    return instance;
}
}  // namespace

ApplicationBundle& ApplicationBundle::shared() { return *current(); }

std::shared_ptr<ApplicationBundle> ApplicationBundle::setShared(std::shared_ptr<ApplicationBundle> implementation)
{
    // A null argument installs a fresh null bundle, so shared() always has an object to return.
    return std::exchange(current(), implementation ? std::move(implementation) : std::make_shared<NullApplicationBundle>());
}
