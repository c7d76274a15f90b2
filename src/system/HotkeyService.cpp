/*
 * Installs a key tap for one key code and modifier set, swallows matching presses and releases,
 * and passes them to the stored handlers on a later turn of the main queue. handle tracks
 * m_isKeyDown, so auto-repeated presses and releases without a recorded press are dropped without
 * a callback. later() queues the handler behind a weak copy of m_alive, which the destructor
 * resets so that queued calls do nothing once the service is gone.
 */
#include "system/HotkeyService.h"

HotkeyService::HotkeyService(quint16 keyCode, quint64 modifiers, KeyEvents& keys, MainQueue& queue)
    : m_keyCode(keyCode)
    , m_modifiers(modifiers)
    , m_keys(keys)
    , m_queue(queue)
    , m_alive(std::make_shared<int>(0))
{
}

HotkeyService::~HotkeyService()
{
    unregister();
    // Expires every weak copy, so handlers already queued are skipped and any late tap callback
    // passes its event on.
    m_alive.reset();
}

bool HotkeyService::registerHandlers(std::function<void()> onKeyDown, std::function<void()> onKeyUp)
{
    m_keyDownHandler = std::move(onKeyDown);
    m_keyUpHandler = std::move(onKeyUp);
    // Handlers are replaced even when the tap is already installed.
    if (m_tap != 0)
        return true;
    std::weak_ptr<int> alive = m_alive;
    m_tap = m_keys.addHotkeyTap(m_keyCode, m_modifiers, [this, alive](const KeyEvent& event) {
        return alive.expired() || handle(event);
    });
    return m_tap != 0;
}

void HotkeyService::unregister()
{
    if (m_tap != 0) {
        m_keys.removeTap(m_tap);
        m_tap = 0;
    }
    m_keyDownHandler = nullptr;
    m_keyUpHandler = nullptr;
}

bool HotkeyService::handle(const KeyEvent& event)
{
    if (event.type == KeyEvent::Type::tapDisabled) {
        // Re-enables a tap the system switched off; the event itself passes on.
        if (m_tap != 0)
            m_keys.enableTap(m_tap);
        return true;
    }
    if (event.type != KeyEvent::Type::keyDown && event.type != KeyEvent::Type::keyUp)
        return true;
    // Extra modifiers do not prevent a match.
    if (event.keyCode != m_keyCode || (event.modifierFlags & m_modifiers) != m_modifiers)
        return true;
    if (event.type == KeyEvent::Type::keyDown) {
        if (m_isKeyDown)
            return false;  // auto-repeat
        m_isKeyDown = true;
        later(true);
        return false;
    }
    // A release with no recorded press is dropped without calling the key-up handler.
    if (!m_isKeyDown)
        return false;
    m_isKeyDown = false;
    later(false);
    return false;
}

void HotkeyService::later(bool keyDown)
{
    std::weak_ptr<int> alive = m_alive;
    m_queue.schedule(0, [this, alive, keyDown] {
        if (alive.expired())
            return;
        // A copy: the handler may unregister the service, which forgets the stored one.
        const std::function<void()> handler = keyDown ? m_keyDownHandler : m_keyUpHandler;
        if (handler)
            handler();
    });
}
