#include "platform/OverlayLayer.h"

namespace {
std::shared_ptr<OverlayLayer>& current()
{
    static std::shared_ptr<OverlayLayer> instance = std::make_shared<NullOverlayLayer>();
    return instance;
}
}  // namespace

OverlayLayer& OverlayLayer::shared() { return *current(); }

void OverlayLayer::setShared(std::shared_ptr<OverlayLayer> implementation)
{
    current() = implementation ? std::move(implementation) : std::make_shared<NullOverlayLayer>();
}
