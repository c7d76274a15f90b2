#include "platform/NetworkPathMonitor.h"

#include "core/Log.h"

NullNetworkPathMonitor::NullNetworkPathMonitor(QString reason)
    : m_reason(std::move(reason))
{
}

void NullNetworkPathMonitor::start(std::function<void(const NetworkPath&)>)
{
    Log::line(QStringLiteral("[KIV] network status unknown (%1): treating the network as online and not metered")
                  .arg(m_reason));
}
