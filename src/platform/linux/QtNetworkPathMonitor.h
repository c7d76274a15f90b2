#pragma once

#include "platform/NetworkPathMonitor.h"

#include <QObject>

class QNetworkInformation;

// The network path from Qt's network information, through its NetworkManager backend. create()
// returns a null monitor where NetworkManager is not running (or there is no system bus).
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
