#include "platform/NetworkPathMonitor.h"

#include "core/Log.h"

NullNetworkPathMonitor::NullNetworkPathMonitor(QString reason)
    : m_reason(std::move(reason))
{
}

void NullNetworkPathMonitor::start(std::function<void(const NetworkPath&)> handler)
{
    Log::line(QStringLiteral("[KIV] network status unknown (%1): treating the network as online and not metered")
                  .arg(m_reason));
    // Those waiting for the network's first state must not wait for ever.
    if (handler)
        handler(NetworkPath{});
}
