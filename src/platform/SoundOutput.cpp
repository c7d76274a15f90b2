/*
 * Holds the process-wide sound output in a function-local static that starts as the null output.
 * setShared installs another, turns a null pointer back into the null output, and returns the
 * previous one. The null output refuses every sound.
 */
#include "platform/SoundOutput.h"

#include "core/Log.h"

#include <utility>

namespace {
std::shared_ptr<SoundOutput>& sharedInstance()
{
    static std::shared_ptr<SoundOutput> instance = std::make_shared<NullSoundOutput>();
    return instance;
}
}  // namespace

SoundOutput& SoundOutput::shared() { return *sharedInstance(); }

std::shared_ptr<SoundOutput> SoundOutput::setShared(std::shared_ptr<SoundOutput> implementation)
{
    return std::exchange(sharedInstance(), implementation ? std::move(implementation) : std::make_shared<NullSoundOutput>());
}

NullSoundOutput::NullSoundOutput(QString reason)
    : m_reason(std::move(reason))
{
}

std::unique_ptr<SoundPlayer> NullSoundOutput::makePlayer(const PcmSound&)
{
    // Only the first refusal is logged, so a session asking for many sounds leaves one line. Each
    // call still returns no player.
    if (!m_logged) {
        m_logged = true;
        Log::line(QStringLiteral("[KIV-AUDIO] feedback sounds are off: ") + m_reason);
    }
    return nullptr;
}
