/*
 * Holds the process-wide pane opener. The static pointer starts as a null opener, and setShared
 * turns nullptr into a fresh one, so shared() always has an object; the old opener is not
 * returned.
 */
#include "platform/SystemSettingsPanes.h"

#include "core/Log.h"

namespace {
std::shared_ptr<SystemSettingsPanes>& current()
{
    static std::shared_ptr<SystemSettingsPanes> instance = std::make_shared<NullSystemSettingsPanes>();
    return instance;
}
}  // namespace

SystemSettingsPanes& SystemSettingsPanes::shared() { return *current(); }

void SystemSettingsPanes::setShared(std::shared_ptr<SystemSettingsPanes> implementation)
{
    // The assignment releases the old opener here, while an earlier reference from shared() may
    // still point at it.
    current() = implementation ? std::move(implementation) : std::make_shared<NullSystemSettingsPanes>();
}

void NullSystemSettingsPanes::open(Pane)
{
    // The null opener reports once, then stays silent.
    if (m_logged)
        return;
    m_logged = true;
    Log::line(QStringLiteral("[KIV] this desktop has no settings application Kiv knows"));
}
