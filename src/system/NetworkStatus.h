#pragma once

#include "platform/NetworkPathMonitor.h"

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <functional>
#include <memory>

// Whether the network costs money (metered) and whether it is usable (online), so that large
// model downloads wait for a good network; when the network turns good again, the downloads
// that were held back are retried. Main thread only, except allowsDownloads().
class NetworkStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isMetered READ isMetered NOTIFY isMeteredChanged)
    Q_PROPERTY(bool isOnline READ isOnline NOTIFY isOnlineChanged)

public:
    // The monitor shared() starts; install once at start-up. Without one, a null monitor. A shared
    // instance made before goes with the factory it was made from. Returns the factory it replaces.
    using MonitorFactory = std::function<std::unique_ptr<NetworkPathMonitor>()>;
    static MonitorFactory setMonitorFactory(MonitorFactory factory);
    // Called on the main thread when the network turns online and unmetered from any other state.
    // Returns the handler it replaces.
    static std::function<void()> setRetryHandler(std::function<void()> handler);

    // The instance, created on first use from the monitor factory and kept while that is installed.
    static NetworkStatus& shared();
    // Starts the monitor at once; the first path arrives from the event loop.
    explicit NetworkStatus(std::unique_ptr<NetworkPathMonitor> monitor, QObject* parent = nullptr);
    ~NetworkStatus() override;

    bool isMetered() const { return m_isMetered; }
    bool isOnline() const { return m_isOnline; }
    // Whether the monitor's first report has been applied; until then the flags are only guesses.
    bool isKnown() const { return m_isKnown; }
    // Finishes when the first report has been applied (at once if it has); cancelled if this
    // object goes first.
    QFuture<void> whenKnown() const { return m_known.future(); }

    // Online and unmetered as shared() last saw it; true before shared() exists. Any thread:
    // the model hub client asks it from its download thread.
    static bool allowsDownloads();

signals:
    void isMeteredChanged(bool isMetered);
    void isOnlineChanged(bool isOnline);

private:
    void apply(const NetworkPath& path);

    bool m_isMetered = false;
    bool m_isOnline = true;
    bool m_isKnown = false;
    QPromise<void> m_known;
    std::unique_ptr<NetworkPathMonitor> m_monitor;
};
