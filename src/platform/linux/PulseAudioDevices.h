#pragma once

#include "platform/AudioDevices.h"
#include "platform/linux/PulseConnection.h"

#include <chrono>
#include <mutex>

struct pa_server_info;
struct pa_source_info;

// The default input device as PulseAudio reports it: the default source's description, its
// nominal rate and whether it sits on Bluetooth. The answer is cached and refreshed whenever the
// server reports a change of the server (new default) or of a source, so asking is cheap.
class PulseAudioDevices : public AudioDevices {
public:
    explicit PulseAudioDevices(QString server = {});
    ~PulseAudioDevices() override;

    std::optional<InputDeviceFacts> defaultInput() override;
    // The sound server has no permission model: reachable means authorised.
    MicrophoneAuthorization microphoneAuthorization() override;
    bool requestMicrophoneAccess() override;

private:
    bool connectIfNeeded(bool retryNow);
    void refresh();
    static void serverInfoArrived(struct pa_context* context, const pa_server_info* info, void* userdata);
    static void sourceInfoArrived(struct pa_context* context, const pa_source_info* info, int eol, void* userdata);
    void refreshDone();

    std::mutex m_callers;  // one caller at a time talks to the server
    PulseConnection m_pulse;
    // Guarded by the connection's lock.
    std::optional<InputDeviceFacts> m_device;
    std::optional<InputDeviceFacts> m_incoming;
    int m_pendingRefreshes = 0;
    std::chrono::steady_clock::time_point m_lastFailure{};
    bool m_failedBefore = false;
};
