/*
 * Holds the process-wide notification service, which starts as a null one. setShared installs
 * another, turning a null pointer back into the null service, and returns the one it replaced. The
 * null service drops every request and logs its reason on the first post.
 */
#include "platform/Notifications.h"

#include "core/Log.h"

#include <utility>

namespace {
std::shared_ptr<Notifications>& current()
{
    static std::shared_ptr<Notifications> instance = std::make_shared<NullNotifications>();
    return instance;
}
}  // namespace

Notifications& Notifications::shared() { return *current(); }

std::shared_ptr<Notifications> Notifications::setShared(std::shared_ptr<Notifications> implementation)
{
    return std::exchange(current(), implementation ? std::move(implementation) : std::make_shared<NullNotifications>());
}

NullNotifications::NullNotifications(QString reason)
    : m_reason(std::move(reason))
{
}

void NullNotifications::add(const NotificationRequest&)
{
    // Only the first post is logged, so a session with many notifications leaves one line.
    if (m_logged)
        return;
    m_logged = true;
    Log::line(QStringLiteral("[KIV] notifications are off: ") + m_reason);
}
