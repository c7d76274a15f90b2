#pragma once

#include "platform/AudioDevices.h"

// Answers with whatever the test put in `device` and `authorization`; install with AudioDevices::setShared.
class FakeAudioDevices : public AudioDevices {
public:
    std::optional<InputDeviceFacts> defaultInput() override { return device; }
    MicrophoneAuthorization microphoneAuthorization() override { return authorization; }
    bool requestMicrophoneAccess() override
    {
        ++requests;
        return authorization == MicrophoneAuthorization::authorized;
    }

    std::optional<InputDeviceFacts> device;
    MicrophoneAuthorization authorization = MicrophoneAuthorization::authorized;
    int requests = 0;
};
