#include "platform/FnKeyUsage.h"

namespace {
std::shared_ptr<FnKeyUsage>& current()
{
    static std::shared_ptr<FnKeyUsage> instance = std::make_shared<NullFnKeyUsage>();
    return instance;
}
}  // namespace

FnKeyUsage& FnKeyUsage::shared() { return *current(); }

void FnKeyUsage::setShared(std::shared_ptr<FnKeyUsage> implementation)
{
    current() = implementation ? std::move(implementation) : std::make_shared<NullFnKeyUsage>();
}
