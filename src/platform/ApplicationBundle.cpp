#include "platform/ApplicationBundle.h"

namespace {
std::shared_ptr<ApplicationBundle>& current()
{
    static std::shared_ptr<ApplicationBundle> instance = std::make_shared<NullApplicationBundle>();
    return instance;
}
}  // namespace

ApplicationBundle& ApplicationBundle::shared() { return *current(); }

void ApplicationBundle::setShared(std::shared_ptr<ApplicationBundle> implementation)
{
    current() = implementation ? std::move(implementation) : std::make_shared<NullApplicationBundle>();
}
