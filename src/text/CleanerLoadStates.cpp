#include "text/CleanerLoadStates.h"

namespace {
class IdleLoadStates : public CleanerLoadStates {
public:
    LoadState rephraseLoadState() const override { return LoadState::idle; }
};

std::shared_ptr<CleanerLoadStates>& current()
{
    static std::shared_ptr<CleanerLoadStates> instance = std::make_shared<IdleLoadStates>();
    return instance;
}
}  // namespace

CleanerLoadStates& CleanerLoadStates::shared() { return *current(); }

void CleanerLoadStates::setShared(std::shared_ptr<CleanerLoadStates> implementation)
{
    current() = implementation ? std::move(implementation) : std::make_shared<IdleLoadStates>();
}
