#pragma once

#include "platform/AudioInput.h"
#include "platform/linux/PulseConnection.h"

#include <QByteArray>
#include <pulse/channelmap.h>

#include <atomic>
#include <vector>

struct pa_stream;

// Records the default PulseAudio source in its own rate and channel count as 32-bit float, and
// hands the tap buffers of exactly the requested number of frames on the connection's thread.
// When the source goes away, the server moves the stream to another source if there is one;
// otherwise the stream ends and isRunning() turns false.
class PulseAudioInput : public AudioInput {
public:
    explicit PulseAudioInput(QString server = {});
    ~PulseAudioInput() override;

    bool isRunning() const override { return m_running.load(); }
    AudioInputFormat inputFormat() override;
    void installTap(int framesPerBuffer, Tap tap) override;
    void removeTap() override;
    void start() override;
    void stop() override;
    void deliverReceived() override;

private:
    AudioInputFormat readDefaultSource();
    void disposeStream();
    void deliver(const float* samples, std::size_t count);
    static void streamStateChanged(pa_stream* stream, void* userdata);
    static void streamReadable(pa_stream* stream, std::size_t bytes, void* userdata);

    PulseConnection m_pulse;
    // Guarded by the connection's lock.
    pa_stream* m_stream = nullptr;
    QByteArray m_sourceName;
    AudioInputFormat m_format;
    pa_channel_map m_channelMap{};
    Tap m_tap;
    int m_tapFrames = 0;
    std::vector<float> m_pending;
    std::atomic<bool> m_running{false};
};
