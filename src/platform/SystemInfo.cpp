#include "platform/SystemInfo.h"

#include "core/Log.h"

#include <mutex>
#include <utility>

namespace {
// Null until an implementation is chosen: then the facts reader below the platform is unset too,
// and asking it reports nothing, silently, as before start-up.
std::shared_ptr<SystemInfo>& current()
{
    static std::shared_ptr<SystemInfo> instance;
    return instance;
}
}  // namespace

SystemInfo& SystemInfo::shared()
{
    static NullSystemInfo none;
    SystemInfo* chosen = current().get();
    return chosen ? *chosen : none;
}

std::shared_ptr<SystemInfo> SystemInfo::setShared(std::shared_ptr<SystemInfo> implementation)
{
    SystemFacts (*reader)() = nullptr;
    if (implementation)
        reader = [] { return SystemInfo::shared().facts(); };
    SystemFactsSource::setReader(reader);
    return std::exchange(current(), std::move(implementation));
}

NullSystemInfo::NullSystemInfo(QString reason)
    : m_reason(std::move(reason))
{
}

SystemFacts NullSystemInfo::facts() const
{
    // May be asked from worker threads (the hardware gate of the language models).
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (!m_logged) {
        m_logged = true;
        Log::line(QStringLiteral("[KIV] hardware facts unknown: ") + m_reason);
    }
    return {};
}
