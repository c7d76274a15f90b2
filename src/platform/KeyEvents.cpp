/*
 * Keeps the process-wide KeyEvents, a NullKeyEvents until setShared() installs a backend. The null
 * one watches, keeps and types nothing, and its calls log the reason only the first time.
 */
#include "platform/KeyEvents.h"

#include "core/Log.h"

#include <utility>

namespace {
std::shared_ptr<KeyEvents>& sharedInstance()
{
    static std::shared_ptr<KeyEvents> instance = std::make_shared<NullKeyEvents>();
    return instance;
}
}  // namespace

KeyEvents& KeyEvents::shared() { return *sharedInstance(); }

std::shared_ptr<KeyEvents> KeyEvents::setShared(std::shared_ptr<KeyEvents> implementation)
{
    return std::exchange(sharedInstance(), implementation ? std::move(implementation) : std::make_shared<NullKeyEvents>());
}

NullKeyEvents::NullKeyEvents(QString reason)
    : m_reason(std::move(reason))
{
}

void NullKeyEvents::explain()
{
    if (m_logged)
        return;
    m_logged = true;
    Log::line(QStringLiteral("[KIV-KEYS] key input unavailable: ") + m_reason);
}

bool NullKeyEvents::isAvailable()
{
    explain();
    return false;
}

KeyEvents::Handle NullKeyEvents::addMonitor(unsigned, std::function<void(const KeyEvent&)>)
{
    explain();
    // Handle 0 means nothing was installed, which callers can tell apart from a real monitor or
    // tap.
    return 0;
}

KeyEvents::Handle NullKeyEvents::addHotkeyTap(quint16, quint64, std::function<bool(const KeyEvent&)>)
{
    explain();
    return 0;
}

// Neither paste nor delete types anything; each only logs the reason once.
void NullKeyEvents::postPaste() { explain(); }

void NullKeyEvents::postDelete(int) { explain(); }
