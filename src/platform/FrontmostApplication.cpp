/*
 * Keeps the process-wide FrontmostApplication, a NullFrontmostApplication until setShared()
 * installs another; the null one answers none to every current() call.
 */
#include "platform/FrontmostApplication.h"

#include "core/Log.h"

#include <utility>

namespace {
std::shared_ptr<FrontmostApplication>& sharedInstance()
{
    static std::shared_ptr<FrontmostApplication> instance = std::make_shared<NullFrontmostApplication>();
    return instance;
}
}  // namespace

FrontmostApplication& FrontmostApplication::shared() { return *sharedInstance(); }

std::shared_ptr<FrontmostApplication> FrontmostApplication::setShared(std::shared_ptr<FrontmostApplication> implementation)
{
    // Null restores a new null implementation; the old one goes back to the caller, who may keep
    // it alive.
    return std::exchange(sharedInstance(), implementation ? std::move(implementation) : std::make_shared<NullFrontmostApplication>());
}

NullFrontmostApplication::NullFrontmostApplication(QString reason)
    : m_reason(std::move(reason))
{
}

std::optional<RunningApplication> NullFrontmostApplication::current()
{
    // Only the first call logs the reason, so repeated calls do not repeat the line.
    if (!m_logged) {
        m_logged = true;
        Log::line(QStringLiteral("[KIV] frontmost application unknown: ") + m_reason);
    }
    return std::nullopt;
}
