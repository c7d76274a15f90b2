#include "platform/linux/SplitKeyEvents.h"

SplitKeyEvents::SplitKeyEvents(std::shared_ptr<KeyEvents> watch, std::shared_ptr<KeyEvents> post)
    : m_watch(watch ? std::move(watch) : std::make_shared<NullKeyEvents>(QStringLiteral("no way to watch keys")))
    , m_post(post ? std::move(post) : std::make_shared<NullKeyEvents>(QStringLiteral("no way to type keys")))
{
}

bool SplitKeyEvents::isAvailable()
{
    // Asked of both, so that each missing route says once why.
    m_watch->isAvailable();
    return m_post->isAvailable();
}

KeyWatch SplitKeyEvents::keyWatch() { return m_watch->isAvailable() ? m_watch->keyWatch() : KeyWatch::none; }

KeyEvents::Handle SplitKeyEvents::addMonitor(unsigned mask, std::function<void(const KeyEvent&)> observer)
{
    return m_watch->addMonitor(mask, std::move(observer));
}

void SplitKeyEvents::removeMonitor(Handle handle) { m_watch->removeMonitor(handle); }

KeyEvents::Handle SplitKeyEvents::addHotkeyTap(quint16 keyCode, quint64 modifiers,
    std::function<bool(const KeyEvent&)> filter)
{
    return m_watch->addHotkeyTap(keyCode, modifiers, std::move(filter));
}

void SplitKeyEvents::enableTap(Handle handle) { m_watch->enableTap(handle); }

void SplitKeyEvents::removeTap(Handle handle) { m_watch->removeTap(handle); }

quint64 SplitKeyEvents::currentModifierFlags() { return m_watch->currentModifierFlags(); }

void SplitKeyEvents::postPaste() { m_post->postPaste(); }

void SplitKeyEvents::postDelete(int count) { m_post->postDelete(count); }

void SplitKeyEvents::whenPasteDelivered(std::function<void(bool delivered)> done)
{
    m_post->whenPasteDelivered(std::move(done));
}

bool SplitKeyEvents::typingRefused() { return m_post->typingRefused(); }

void SplitKeyEvents::askToType() { m_post->askToType(); }

bool SplitKeyEvents::typingCanBeAsked() { return m_post->typingCanBeAsked(); }
