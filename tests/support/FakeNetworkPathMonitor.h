#pragma once

#include "platform/NetworkPathMonitor.h"

// The test delivers paths with `report`, as the system's monitor would from its own thread.
class FakeNetworkPathMonitor : public NetworkPathMonitor {
public:
    void start(std::function<void(const NetworkPath&)> handler) override
    {
        ++starts;
        m_handler = std::move(handler);
    }
    void report(bool metered, bool online)
    {
        if (m_handler)
            m_handler(NetworkPath{metered, online});
    }
    int starts = 0;

private:
    std::function<void(const NetworkPath&)> m_handler;
};
