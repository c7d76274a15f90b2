#pragma once

#include "platform/NetworkPathMonitor.h"

#include <QObject>

class QNetworkInformation;

// The network path from Qt's network information (NetworkManager's backend on a Linux desktop).
// create() returns a null monitor when no backend loads, for instance without a system bus.
class QtNetworkPathMonitor : public QObject, public NetworkPathMonitor {
    Q_OBJECT
public:
    static std::unique_ptr<NetworkPathMonitor> create();

    void start(std::function<void(const NetworkPath&)> handler) override;
    NetworkPath current() const;

private:
    explicit QtNetworkPathMonitor(QNetworkInformation* information);
    void report();

    QNetworkInformation* m_information;
    std::function<void(const NetworkPath&)> m_handler;
};
