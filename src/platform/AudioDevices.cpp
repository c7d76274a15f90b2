/*
 * Keeps the process-wide AudioDevices under a mutex, starting with a NullAudioDevices. That null
 * implementation reports no default input and denied access, and logs its reason the first time
 * any of its methods is asked.
 */
#include "platform/AudioDevices.h"

#include "core/Log.h"

#include <utility>

namespace {
std::mutex& sharedMutex()
{
    static std::mutex m;
    return m;
}
std::shared_ptr<AudioDevices>& sharedInstance()
{
    static std::shared_ptr<AudioDevices> instance = std::make_shared<NullAudioDevices>();
    return instance;
}
}  // namespace

std::shared_ptr<AudioDevices> AudioDevices::shared()
{
    // Returns a copy taken under the lock, so the caller keeps its implementation alive even if
    // setShared() replaces it meanwhile.
    std::lock_guard lock(sharedMutex());
    return sharedInstance();
}

std::shared_ptr<AudioDevices> AudioDevices::setShared(std::shared_ptr<AudioDevices> implementation)
{
    std::lock_guard lock(sharedMutex());
    return std::exchange(sharedInstance(), implementation ? std::move(implementation) : std::make_shared<NullAudioDevices>());
}

NullAudioDevices::NullAudioDevices(QString reason)
    : m_reason(std::move(reason))
{
}

void NullAudioDevices::logOnce()
{
    // call_once keeps this to a single log line even when several threads ask at once.
    std::call_once(m_logged, [this] { Log::line(QStringLiteral("[KIV-AUDIO] audio devices unknown: ") + m_reason); });
}

std::optional<InputDeviceFacts> NullAudioDevices::defaultInput()
{
    logOnce();
    return std::nullopt;
}

MicrophoneAuthorization NullAudioDevices::microphoneAuthorization()
{
    logOnce();
    return MicrophoneAuthorization::denied;
}

bool NullAudioDevices::requestMicrophoneAccess()
{
    logOnce();
    return false;
}
