/*
 * Keeps the process-wide BrowserWindows, starting as NullBrowserWindows, whose focusedWindow()
 * always answers none and logs its reason on the first call only.
 */
#include "platform/BrowserWindows.h"

#include "core/Log.h"

#include <utility>

namespace {
std::shared_ptr<BrowserWindows>& current()
{
    static std::shared_ptr<BrowserWindows> instance = std::make_shared<NullBrowserWindows>();
    return instance;
}
}  // namespace

BrowserWindows& BrowserWindows::shared() { return *current(); }

std::shared_ptr<BrowserWindows> BrowserWindows::setShared(std::shared_ptr<BrowserWindows> implementation)
{
    // A null argument installs a fresh null reader; the previous implementation is returned to the
    // caller.
    return std::exchange(current(), implementation ? std::move(implementation) : std::make_shared<NullBrowserWindows>());
}

NullBrowserWindows::NullBrowserWindows(QString reason)
    : m_reason(std::move(reason))
{
}

std::optional<BrowserWindow> NullBrowserWindows::focusedWindow(qint64)
{
    if (!m_logged) {
        m_logged = true;
        Log::line(QStringLiteral("[KIV] browser locations unavailable: ") + m_reason);
    }
    return std::nullopt;
}
