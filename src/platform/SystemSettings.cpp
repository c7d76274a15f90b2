/*
 * Keeps one process-wide settings opener behind shared(). A static pointer starts as a null
 * opener, and setShared puts a fresh null opener in place of nullptr, so shared() always has an
 * object to return.
 */
#include "platform/SystemSettings.h"

#include "core/Log.h"

#include <utility>

namespace {
std::shared_ptr<SystemSettings>& current()
{
    static std::shared_ptr<SystemSettings> instance = std::make_shared<NullSystemSettings>();
    return instance;
}
}  // namespace

SystemSettings& SystemSettings::shared() { return *current(); }

std::shared_ptr<SystemSettings> SystemSettings::setShared(std::shared_ptr<SystemSettings> implementation)
{
    // The replaced opener is handed back; once that returned pointer is dropped, a reference taken
    // earlier from shared() no longer refers to a live object.
    return std::exchange(current(), implementation ? std::move(implementation) : std::make_shared<NullSystemSettings>());
}

NullSystemSettings::NullSystemSettings(QString reason)
    : m_reason(std::move(reason))
{
}

bool NullSystemSettings::open(SettingsPane)
{
    // The reason is logged only on the first call; every call returns false.
    if (!m_logged) {
        m_logged = true;
        Log::line(QStringLiteral("[KIV] cannot open the desktop settings: ") + m_reason);
    }
    return false;
}
