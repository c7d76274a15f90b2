/*
 * Turns the sound server's facts about the default input into a Device, filling in fixed fallbacks
 * where a fact cannot be read.
 */
#include "system/AudioInputInfo.h"

#include "platform/AudioDevices.h"

std::optional<AudioInputInfo::Device> AudioInputInfo::current()
{
    const std::optional<InputDeviceFacts> facts = AudioDevices::shared()->defaultInput();
    if (!facts)
        return std::nullopt;
    Device device;
    // A blank or whitespace-only name becomes "Microphone"; any other name is kept as it is,
    // untrimmed.
    device.name = facts->name.trimmed().isEmpty() ? QStringLiteral("Microphone") : facts->name;
    device.sampleRate = facts->sampleRate.value_or(0);
    device.isBluetooth = facts->isBluetooth;
    return device;
}
