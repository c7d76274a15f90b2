/*
 * Converts between Unix seconds and reference seconds by a fixed offset. The current time is read
 * with millisecond resolution unless a test clock has been installed under the mutex.
 */
#include "core/ReferenceClock.h"

#include <QDateTime>
#include <mutex>
#include <utility>

namespace {
std::mutex clockMutex;
std::function<double()> testNow;
}  // namespace

double ReferenceClock::now()
{
    {
        std::lock_guard lock(clockMutex);
        // The test clock runs with the mutex held, so it must not call setNowForTesting, since
        // std::mutex is not recursive.
        if (testNow)
            return testNow();
    }
    return fromUnix(static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
}

double ReferenceClock::fromUnix(double unixSeconds) { return unixSeconds - unixOffset; }
double ReferenceClock::toUnix(double referenceSeconds) { return referenceSeconds + unixOffset; }

std::function<double()> ReferenceClock::setNowForTesting(std::function<double()> now)
{
    std::lock_guard lock(clockMutex);
    return std::exchange(testNow, std::move(now));
}
