#include "platform/SystemInfo.h"

#include "core/Log.h"

#include <mutex>

namespace {
std::shared_ptr<SystemInfo>& current()
{
    static std::shared_ptr<SystemInfo> instance = std::make_shared<NullSystemInfo>();
    return instance;
}
}  // namespace

SystemInfo& SystemInfo::shared() { return *current(); }

void SystemInfo::setShared(std::shared_ptr<SystemInfo> implementation)
{
    current() = implementation ? std::move(implementation) : std::make_shared<NullSystemInfo>();
    SystemFactsSource::setReader([] { return SystemInfo::shared().facts(); });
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
