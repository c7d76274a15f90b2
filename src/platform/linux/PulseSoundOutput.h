#pragma once

#include "platform/SoundOutput.h"

#include <memory>

class PulseConnection;

// Plays decoded sounds on the default sink of the PulseAudio server (or PipeWire's Pulse service)
// through one connection of our own, shared by every player. The connection is ours rather than
// a toolkit's so that its thread is stopped and freed in an order we control.
class PulseSoundOutput : public SoundOutput {
public:
    explicit PulseSoundOutput(QString server = {});
    ~PulseSoundOutput() override;  // the connection closes with its last player

    std::unique_ptr<SoundPlayer> makePlayer(const PcmSound& sound) override;

private:
    std::shared_ptr<PulseConnection> m_pulse;
};
