#include "platform/linux/QtNetworkPathMonitor.h"

#include <QNetworkInformation>
#include <QTimer>

std::unique_ptr<NetworkPathMonitor> QtNetworkPathMonitor::create()
{
    using Feature = QNetworkInformation::Feature;
    // NetworkManager's backend only: it is the one that knows a connection's cost. It does not
    // load where NetworkManager is not running.
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadBackendByName(u"networkmanager"))
        return std::make_unique<NullNetworkPathMonitor>(QStringLiteral("NetworkManager is not running"));
    QNetworkInformation* information = QNetworkInformation::instance();
    if (!information->supports(Feature::Reachability | Feature::Metered))
        return std::make_unique<NullNetworkPathMonitor>(information->backendName()
                                                        + QStringLiteral(" reports neither reachability nor cost"));
    return std::unique_ptr<NetworkPathMonitor>(new QtNetworkPathMonitor(information));
}

QtNetworkPathMonitor::QtNetworkPathMonitor(QNetworkInformation* information)
    : m_information(information)
{
}

NetworkPath QtNetworkPathMonitor::current() const
{
    NetworkPath path;
    path.isMetered = m_information->isMetered();
    // Unknown reachability (a backend that cannot tell) must not hold downloads back.
    const auto reachability = m_information->reachability();
    path.isOnline = reachability == QNetworkInformation::Reachability::Online
        || reachability == QNetworkInformation::Reachability::Unknown;
    return path;
}

void QtNetworkPathMonitor::start(std::function<void(const NetworkPath&)> handler)
{
    m_handler = std::move(handler);
    connect(m_information, &QNetworkInformation::reachabilityChanged, this, &QtNetworkPathMonitor::report);
    connect(m_information, &QNetworkInformation::isMeteredChanged, this, &QtNetworkPathMonitor::report);
    // The current path is reported soon after start, from the event loop, like every later one.
    QTimer::singleShot(0, this, &QtNetworkPathMonitor::report);
}

void QtNetworkPathMonitor::report()
{
    if (m_handler)
        m_handler(current());
}
