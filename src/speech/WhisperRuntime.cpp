/*
 * Keeps one process-wide WhisperRuntime behind a mutex, starting as a LocalWhisperRuntime.
 * sharedPointer hands out a shared_ptr copy of it. setShared swaps in a replacement, or a runtime
 * whose create always throws when given null, and returns the previous one.
 */
#include "speech/WhisperRuntime.h"

#include "speech/LocalWhisperRuntime.h"

#include <mutex>
#include <utility>

namespace {

// Stands in when the engine is taken away (setShared(nullptr)), so callers get a readable failure.
class UnavailableWhisperRuntime : public WhisperRuntime {
public:
    std::shared_ptr<WhisperInstance> create(const WhisperConfiguration&, const CancelToken&) override
    {
        throw WhisperError("The speech engine is not available.");
    }
};

std::mutex& runtimeMutex()
{
    static std::mutex m;
    return m;
}

std::shared_ptr<WhisperRuntime>& current()
{
    static std::shared_ptr<WhisperRuntime> runtime = std::make_shared<LocalWhisperRuntime>();
    return runtime;
}

}  // namespace

WhisperRuntime& WhisperRuntime::shared() { return *sharedPointer(); }

std::shared_ptr<WhisperRuntime> WhisperRuntime::sharedPointer()
{
    std::lock_guard lock(runtimeMutex());
    return current();
}

std::shared_ptr<WhisperRuntime> WhisperRuntime::setShared(std::shared_ptr<WhisperRuntime> runtime)
{
    std::lock_guard lock(runtimeMutex());
    // The runtime installed before the call is returned, so a caller can put it back later; a null
    // argument never leaves current() empty.
    return std::exchange(current(), runtime ? std::move(runtime) : std::make_shared<UnavailableWhisperRuntime>());
}
