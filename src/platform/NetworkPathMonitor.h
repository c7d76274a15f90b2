#pragma once

#include <QString>
#include <functional>
#include <memory>

// The network path as downloads care about it.
struct NetworkPath {
    bool isMetered = false;  // costs money or is data-limited
    bool isOnline = true;    // usable
    friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// Watches the system's network path. After start() the handler is called soon with the current
// path and again at every change, on the thread that called start().
class NetworkPathMonitor {
public:
    virtual ~NetworkPathMonitor() = default;
    virtual void start(std::function<void(const NetworkPath&)> handler) = 0;
};

// Where the system reports nothing about its network (no backend, as on CI machines): the path
// counts as unmetered and online, reported once at start and never again. Says why once.
class NullNetworkPathMonitor : public NetworkPathMonitor {
public:
    explicit NullNetworkPathMonitor(QString reason = QStringLiteral("no network information backend"));
    void start(std::function<void(const NetworkPath&)> handler) override;

private:
    QString m_reason;
};
