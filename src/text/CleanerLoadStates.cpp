/*
 * Holds one process-wide CleanerLoadStates that callers reach through shared(). Until setShared
 * installs another, it is an idle stub whose rephraseLoadState() reports idle.
 */
#include "text/CleanerLoadStates.h"

#include <utility>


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

std::shared_ptr<CleanerLoadStates> CleanerLoadStates::setShared(std::shared_ptr<CleanerLoadStates> implementation)
{
    // A null argument reinstalls a fresh idle stub; the previous instance is returned.
    return std::exchange(current(), implementation ? std::move(implementation) : std::make_shared<IdleLoadStates>());
}
