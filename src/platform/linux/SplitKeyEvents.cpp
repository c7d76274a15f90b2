/*
 * Joins two KeyEvents routes behind one. Watching calls (monitors, hotkey taps, modifiers) go to
 * m_watch and typing calls go to m_post. A NullKeyEvents with a reason stands in for either route
 * when none is given. Monitors are also kept here with their mask and observer, so that setWatch()
 * can move each one onto a new route and removeMonitor() can find it by the handle this object
 * gave out.
 */
#include "platform/linux/SplitKeyEvents.h"

#include <utility>

namespace {
std::shared_ptr<KeyEvents> orNullWatch(std::shared_ptr<KeyEvents> watch)
{
    return watch ? std::move(watch) : std::make_shared<NullKeyEvents>(QStringLiteral("no way to watch keys"));
}

std::shared_ptr<KeyEvents> orNullPost(std::shared_ptr<KeyEvents> post)
{
    return post ? std::move(post) : std::make_shared<NullKeyEvents>(QStringLiteral("no way to type keys"));
}
}  // namespace

SplitKeyEvents::SplitKeyEvents(std::shared_ptr<KeyEvents> watch, std::shared_ptr<KeyEvents> post)
    : m_watch(orNullWatch(std::move(watch)))
    , m_post(orNullPost(std::move(post)))
{
}

void SplitKeyEvents::setWatch(std::shared_ptr<KeyEvents> watch)
{
    // The old route is kept alive until each monitor has been taken off it and added to the new
    // one.
    const std::shared_ptr<KeyEvents> old = std::exchange(m_watch, orNullWatch(std::move(watch)));
    for (Monitor& monitor : m_monitors) {
        if (monitor.inner != 0)
            old->removeMonitor(monitor.inner);
        // The inner handle may be 0 where the new route watches nothing; the outer handle given
        // out stays the same.
        monitor.inner = m_watch->addMonitor(monitor.mask, monitor.observer);
    }
}

void SplitKeyEvents::setPost(std::shared_ptr<KeyEvents> post) { m_post = orNullPost(std::move(post)); }

void SplitKeyEvents::lookForRoutes()
{
    if (m_findRoutes)
        m_findRoutes();
}

bool SplitKeyEvents::isAvailable()
{
    // Asked of both, so that each missing route says once why.
    m_watch->isAvailable();
    return m_post->isAvailable();
}

// keyWatch() is none whenever the watch route reports that it is unavailable.
KeyWatch SplitKeyEvents::keyWatch() { return m_watch->isAvailable() ? m_watch->keyWatch() : KeyWatch::none; }

// Kept even where the route of the moment watches nothing: a route that comes later takes it.
KeyEvents::Handle SplitKeyEvents::addMonitor(unsigned mask, std::function<void(const KeyEvent&)> observer)
{
    const Handle inner = m_watch->addMonitor(mask, observer);
    m_monitors.append({m_nextHandle, mask, std::move(observer), inner});
    // Outer handles start at 1 and only grow, so they stay unique across route changes.
    return m_nextHandle++;
}

void SplitKeyEvents::removeMonitor(Handle handle)
{
    for (qsizetype i = 0; i < m_monitors.size(); ++i) {
        if (m_monitors.at(i).handle != handle)
            continue;
        // Only the first entry with the handle is removed; an unknown handle does nothing.
        if (m_monitors.at(i).inner != 0)
            m_watch->removeMonitor(m_monitors.at(i).inner);
        m_monitors.removeAt(i);
        return;
    }
}

KeyEvents::Handle SplitKeyEvents::addHotkeyTap(quint16 keyCode, quint64 modifiers,
    std::function<bool(const KeyEvent&)> filter)
{
    // Tap handles are the watch route's own and are not carried over by setWatch().
    return m_watch->addHotkeyTap(keyCode, modifiers, std::move(filter));
}

void SplitKeyEvents::enableTap(Handle handle) { m_watch->enableTap(handle); }

void SplitKeyEvents::removeTap(Handle handle) { m_watch->removeTap(handle); }

quint64 SplitKeyEvents::currentModifierFlags() { return m_watch->currentModifierFlags(); }

void SplitKeyEvents::postPaste() { m_post->postPaste(); }

void SplitKeyEvents::postPasteIf(std::function<bool()> stillWanted) { m_post->postPasteIf(std::move(stillWanted)); }

void SplitKeyEvents::postDelete(int count) { m_post->postDelete(count); }

void SplitKeyEvents::whenPasteDelivered(std::function<void(bool delivered)> done)
{
    m_post->whenPasteDelivered(std::move(done));
}

bool SplitKeyEvents::typingRefused() { return m_post->typingRefused(); }

void SplitKeyEvents::askToType() { m_post->askToType(); }

void SplitKeyEvents::resumeTyping() { m_post->resumeTyping(); }
bool SplitKeyEvents::typingCanBeAsked() { return m_post->typingCanBeAsked(); }
bool SplitKeyEvents::typingClosed() { return m_post->typingClosed(); }
bool SplitKeyEvents::typingStarting() { return m_post->typingStarting(); }
