/*
 * Holds the process-wide FnKeyUsage, a NullFnKeyUsage until setShared() swaps in another; a null
 * argument restores a null one, and the previous one is returned.
 */
#include "platform/FnKeyUsage.h"

#include <utility>


namespace {
std::shared_ptr<FnKeyUsage>& current()
{
    static std::shared_ptr<FnKeyUsage> instance = std::make_shared<NullFnKeyUsage>();
    return instance;
}
}  // namespace

FnKeyUsage& FnKeyUsage::shared() { return *current(); }

std::shared_ptr<FnKeyUsage> FnKeyUsage::setShared(std::shared_ptr<FnKeyUsage> implementation)
{
    return std::exchange(current(), implementation ? std::move(implementation) : std::make_shared<NullFnKeyUsage>());
}
