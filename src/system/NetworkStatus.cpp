#include "system/NetworkStatus.h"

#include <atomic>
#include <utility>

namespace {

NetworkStatus::MonitorFactory& monitorFactory()
{
    static NetworkStatus::MonitorFactory factory;
    return factory;
}

std::function<void()>& retryHandler()
{
    static std::function<void()> handler;
    return handler;
}

// The shared instance's view, readable from any thread.
std::atomic<bool> sharedAllowsDownloads{true};
NetworkStatus* sharedInstance = nullptr;

}  // namespace

NetworkStatus::MonitorFactory NetworkStatus::setMonitorFactory(MonitorFactory factory)
{
    delete std::exchange(sharedInstance, nullptr);
    sharedAllowsDownloads.store(true);
    return std::exchange(monitorFactory(), std::move(factory));
}

std::function<void()> NetworkStatus::setRetryHandler(std::function<void()> handler)
{
    return std::exchange(retryHandler(), std::move(handler));
}

NetworkStatus& NetworkStatus::shared()
{
    // Kept to the end of the process, past the event loop it reports to.
    if (!sharedInstance) {
        auto monitor = monitorFactory() ? monitorFactory()() : nullptr;
        if (!monitor)
            monitor = std::make_unique<NullNetworkPathMonitor>();
        sharedInstance = new NetworkStatus(std::move(monitor));
    }
    return *sharedInstance;
}

bool NetworkStatus::allowsDownloads() { return sharedAllowsDownloads.load(); }

NetworkStatus::NetworkStatus(std::unique_ptr<NetworkPathMonitor> monitor, QObject* parent)
    : QObject(parent)
    , m_monitor(std::move(monitor))
{
    m_known.start();
    // Each report becomes its own task on this object's thread; the monitor never waits for it.
    // The monitor lives no longer than this object, and a queued report dies with it.
    m_monitor->start([this](const NetworkPath& path) {
        QMetaObject::invokeMethod(this, [this, path] { apply(path); }, Qt::QueuedConnection);
    });
}

NetworkStatus::~NetworkStatus() = default;

void NetworkStatus::apply(const NetworkPath& path)
{
    const bool wasBlocked = m_isMetered || !m_isOnline;
    if (m_isMetered != path.isMetered) {
        m_isMetered = path.isMetered;
        emit isMeteredChanged(m_isMetered);
    }
    if (m_isOnline != path.isOnline) {
        m_isOnline = path.isOnline;
        emit isOnlineChanged(m_isOnline);
    }
    if (this == sharedInstance)
        sharedAllowsDownloads.store(m_isOnline && !m_isMetered);
    if (!m_isKnown) {
        m_isKnown = true;
        m_known.finish();
    }
    if (m_isOnline && !m_isMetered && wasBlocked && retryHandler())
        retryHandler()();
}
