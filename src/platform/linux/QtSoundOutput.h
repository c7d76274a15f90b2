#pragma once

#include "platform/SoundOutput.h"

// Plays decoded sounds through Qt Multimedia on the default output device (PulseAudio or
// PipeWire on Linux desktops).
class QtSoundOutput : public SoundOutput {
public:
    std::unique_ptr<SoundPlayer> makePlayer(const PcmSound& sound) override;
};
