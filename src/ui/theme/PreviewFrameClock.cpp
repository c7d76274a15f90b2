/*
 * Drives the shared preview tick: the timer's timeout is connected straight to frame, so each tick
 * emits it. follow keeps one frame connection per receiver in m_followers, keyed by pointer, and
 * whether that hash is empty decides whether the timer runs.
 */
#include "ui/theme/PreviewFrameClock.h"

#include "ui/theme/LoadingAnimation.h"

PreviewFrameClock::PreviewFrameClock()
{
    m_timer.setInterval(LoaderRules::frameInterval(true));
    connect(&m_timer, &QTimer::timeout, this, &PreviewFrameClock::frame);
}

PreviewFrameClock& PreviewFrameClock::shared()
{
    static PreviewFrameClock clock;
    return clock;
}

void PreviewFrameClock::follow(QObject* receiver, bool following, std::function<void()> onFrame)
{
    const auto it = m_followers.find(receiver);
    if (following && it == m_followers.end()) {
        // A second follow(true) for a receiver already present is ignored, and its new onFrame is
        // dropped.
        m_followers.insert(receiver, connect(this, &PreviewFrameClock::frame, receiver, std::move(onFrame)));
        // A follower destroyed without unfollowing must not keep the clock running.
        connect(receiver, &QObject::destroyed, this, [this, receiver] { follow(receiver, false); });
    } else if (!following && it != m_followers.end()) {
        disconnect(it.value());
        m_followers.erase(it);
        // Removes every connection from receiver to this clock, which includes the destroyed hook
        // made when it started following.
        disconnect(receiver, nullptr, this, nullptr);
    }
    if (m_followers.isEmpty())
        m_timer.stop();
    else if (!m_timer.isActive())
        m_timer.start();
}
