/*
 * Holds the process-wide overlay layer in a function-local static, a null layer that is never
 * available. setShared replaces it, turns a null pointer back into the null layer, and returns the
 * previous one.
 */
#include "platform/OverlayLayer.h"

#include <utility>


namespace {
std::shared_ptr<OverlayLayer>& current()
{
    static std::shared_ptr<OverlayLayer> instance = std::make_shared<NullOverlayLayer>();
    return instance;
}
}  // namespace

OverlayLayer& OverlayLayer::shared() { return *current(); }

std::shared_ptr<OverlayLayer> OverlayLayer::setShared(std::shared_ptr<OverlayLayer> implementation)
{
    return std::exchange(current(), implementation ? std::move(implementation) : std::make_shared<NullOverlayLayer>());
}
