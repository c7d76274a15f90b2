#include "system/ModeKeyTap.h"

#include "vocabulary/KeyCodes.h"

ModeKeyTap::ModeKeyTap(KeyEvents& keys, MainQueue& queue)
    : m_keys(keys)
    , m_queue(queue)
    , m_alive(std::make_shared<int>(0))
{
}

ModeKeyTap::~ModeKeyTap()
{
    stop();
    m_alive.reset();
}

void ModeKeyTap::start()
{
    if (m_tap != 0)
        return;
    // Shift already held when the dictation starts is not a fresh press.
    m_shiftWasDown = (m_keys.currentModifierFlags() & ModifierFlag::shift) != 0;
    std::weak_ptr<int> alive = m_alive;
    m_tap = m_keys.addMonitor(KeyEvents::flagsChangedMask, [this, alive](const KeyEvent& event) {
        if (!alive.expired())
            handle(event);
    });
}

void ModeKeyTap::stop()
{
    if (m_tap == 0)
        return;
    m_keys.removeMonitor(m_tap);
    m_tap = 0;
}

void ModeKeyTap::handle(const KeyEvent& event)
{
    if (event.type != KeyEvent::Type::flagsChanged)
        return;  // a disabled tap comes back by itself and keeps what it knew of Shift
    const bool shiftDown = (event.modifierFlags & ModifierFlag::shift) != 0;
    if (shiftDown && !m_shiftWasDown) {
        std::weak_ptr<int> alive = m_alive;
        m_queue.schedule(0, [this, alive] {
            if (!alive.expired() && onCycle)
                onCycle();
        });
    }
    m_shiftWasDown = shiftDown;
}
