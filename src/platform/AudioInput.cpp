/*
 * Picks the AudioInput engine through a factory that setFactory() installs under a mutex. It also
 * supplies NullAudioInput, which reports an unknown format, logs why once, and refuses to start.
 */
#include "platform/AudioInput.h"

#include "core/Log.h"

#include <mutex>
#include <utility>

namespace {
std::mutex& factoryMutex()
{
    static std::mutex m;
    return m;
}
std::function<std::unique_ptr<AudioInput>()>& factory()
{
    static std::function<std::unique_ptr<AudioInput>()> f;
    return f;
}
}  // namespace

std::unique_ptr<AudioInput> AudioInput::create()
{
    // The factory is copied under the lock and called outside it, so a factory that itself calls
    // setFactory() cannot deadlock on the non-recursive mutex.
    std::function<std::unique_ptr<AudioInput>()> make;
    {
        std::lock_guard lock(factoryMutex());
        make = factory();
    }
    std::unique_ptr<AudioInput> engine = make ? make() : nullptr;
    // No factory, or one returning null, yields a NullAudioInput, so create() never returns null.
    return engine ? std::move(engine) : std::make_unique<NullAudioInput>();
}

std::function<std::unique_ptr<AudioInput>()> AudioInput::setFactory(std::function<std::unique_ptr<AudioInput>()> f)
{
    std::lock_guard lock(factoryMutex());
    return std::exchange(factory(), std::move(f));
}

NullAudioInput::NullAudioInput(QString reason)
    : m_reason(std::move(reason))
{
}

AudioInputFormat NullAudioInput::inputFormat()
{
    if (!m_logged) {
        m_logged = true;
        Log::line(QStringLiteral("[KIV-AUDIO] no microphone input: ") + m_reason);
    }
    return {};
}

void NullAudioInput::start()
{
    throw AudioInputError("There is no sound server to record from.");
}
