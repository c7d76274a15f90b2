#include "platform/linux/PulseSoundOutput.h"

#include "core/Log.h"
#include "platform/linux/PulseConnection.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>
#include <pulse/volume.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// A connection attempt older than this is made again, without waiting for it either.
constexpr std::chrono::milliseconds staleAttempt{1000};
// A cue asked for while the connection was being made plays if it is made within this; later
// it would no longer mark the moment it was asked for.
constexpr std::chrono::milliseconds lateCue{250};
// Small enough that a cue starts at once, large enough not to underrun on a busy machine.
constexpr pa_usec_t targetLatency = 40 * PA_USEC_PER_MSEC;

class PulseSoundPlayer : public SoundPlayer {
public:
    PulseSoundPlayer(std::shared_ptr<PulseConnection> pulse, pa_sample_spec spec, std::vector<float> samples)
        : m_pulse(std::move(pulse))
        , m_spec(spec)
        , m_samples(std::move(samples))
    {
    }

    ~PulseSoundPlayer() override
    {
        PulseConnection::Locker lock(*m_pulse);
        m_pulse->forgetWhenConnected(this);
        dropStream();
    }

    float volume() const override { return m_volume; }

    void setVolume(float volume) override
    {
        m_volume = std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 0.0f;
        PulseConnection::Locker lock(*m_pulse);
        if (!m_stream || pa_stream_get_state(m_stream) != PA_STREAM_READY)
            return;
        const pa_cvolume level = channelVolume();
        if (pa_operation* op =
                pa_context_set_sink_input_volume(m_pulse->context(), pa_stream_get_index(m_stream), &level, nullptr, nullptr))
            pa_operation_unref(op);
    }

    void prepareToPlay() override
    {
        PulseConnection::Locker lock(*m_pulse);
        if (m_pulse->connectInBackground(staleAttempt) == PulseConnection::Attempt::unreachable)
            logUnreachable();
    }

    void setCurrentTime(double seconds) override
    {
        const double frames = std::isfinite(seconds) ? std::max(0.0, seconds) * m_spec.rate : 0.0;
        PulseConnection::Locker lock(*m_pulse);  // a cue waiting for the connection reads it there
        m_startSample = std::min(std::size_t(frames) * m_spec.channels, m_samples.size());
    }

    void play() override
    {
        PulseConnection::Locker lock(*m_pulse);
        dropStream();  // restart rather than overlap
        m_pulse->forgetWhenConnected(this);
        switch (m_pulse->connectInBackground(staleAttempt)) {
        case PulseConnection::Attempt::ready:
            startStream();
            return;
        case PulseConnection::Attempt::unreachable:
            logUnreachable();
            return;
        case PulseConnection::Attempt::connecting: {
            // The main thread never waits for the server: the cue follows the connection, if soon.
            const auto asked = std::chrono::steady_clock::now();
            m_pulse->whenConnected(this, [this, asked] {
                if (std::chrono::steady_clock::now() - asked <= lateCue)
                    startStream();
            });
            return;
        }
        }
    }

private:
    // Lock held (main or loop thread), connected.
    void startStream()
    {
        dropStream();
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "event");
        m_stream = pa_stream_new_with_proplist(m_pulse->context(), "Kiv cue", &m_spec, nullptr, properties);
        pa_proplist_free(properties);
        if (!m_stream) {
            Log::line(QStringLiteral("[KIV-AUDIO] cue not played: ") + m_pulse->lastError());
            return;
        }
        m_written = m_startSample;
        m_drained = false;
        pa_stream_set_write_callback(m_stream, &PulseSoundPlayer::writeRequested, this);
        pa_buffer_attr buffer;
        buffer.maxlength = uint32_t(-1);
        buffer.tlength = uint32_t(pa_usec_to_bytes(targetLatency, &m_spec));
        buffer.prebuf = uint32_t(-1);
        buffer.minreq = uint32_t(-1);
        buffer.fragsize = uint32_t(-1);
        const pa_cvolume level = channelVolume();
        if (pa_stream_connect_playback(m_stream, nullptr, &buffer, PA_STREAM_ADJUST_LATENCY, &level, nullptr) < 0) {
            Log::line(QStringLiteral("[KIV-AUDIO] cue not played: ") + m_pulse->lastError());
            dropStream();
        }
    }

    // Lock held.
    void logUnreachable()
    {
        if (!m_loggedUnreachable)
            Log::line(QStringLiteral("[KIV-AUDIO] sound server not reachable for cues: ") + m_pulse->lastError());
        m_loggedUnreachable = true;
    }

    // Lock held: no callback of the stream runs afterwards.
    void dropStream()
    {
        if (!m_stream)
            return;
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)))
            pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }

    pa_cvolume channelVolume() const
    {
        pa_cvolume level;
        pa_cvolume_set(&level, m_spec.channels, pa_sw_volume_from_linear(m_volume));
        return level;
    }

    // Loop thread, lock held: hands the server what it asks for; once all is written, drains so
    // that the tail shorter than the start-up buffer is played too.
    static void writeRequested(pa_stream* stream, size_t bytes, void* userdata)
    {
        auto* self = static_cast<PulseSoundPlayer*>(userdata);
        const std::size_t left = self->m_samples.size() - self->m_written;
        const std::size_t count = std::min(left, bytes / sizeof(float));
        if (count > 0) {
            pa_stream_write(stream, self->m_samples.data() + self->m_written, count * sizeof(float), nullptr, 0,
                            PA_SEEK_RELATIVE);
            self->m_written += count;
        }
        if (self->m_written == self->m_samples.size() && !self->m_drained) {
            self->m_drained = true;
            if (pa_operation* op = pa_stream_drain(stream, nullptr, nullptr))
                pa_operation_unref(op);
        }
    }

    std::shared_ptr<PulseConnection> m_pulse;  // first: outlives the stream
    pa_sample_spec m_spec;
    std::vector<float> m_samples;
    pa_stream* m_stream = nullptr;
    std::size_t m_startSample = 0;
    std::size_t m_written = 0;  // loop thread
    bool m_drained = false;     // loop thread
    bool m_loggedUnreachable = false;
    float m_volume = 1;
};

}  // namespace

PulseSoundOutput::PulseSoundOutput(QString server)
    : m_pulse(std::make_shared<PulseConnection>(std::move(server)))
{
}

PulseSoundOutput::~PulseSoundOutput() = default;

std::unique_ptr<SoundPlayer> PulseSoundOutput::makePlayer(const PcmSound& sound)
{
    if (sound.sampleRate <= 0 || sound.channelCount <= 0 || sound.samples.empty())
        return nullptr;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, uint32_t(sound.sampleRate), uint8_t(std::min(sound.channelCount, 255))};
    if (sound.channelCount > int(PA_CHANNELS_MAX) || !pa_sample_spec_valid(&spec))
        return nullptr;
    std::vector<float> samples(sound.samples.size() - sound.samples.size() % std::size_t(sound.channelCount));
    std::transform(sound.samples.begin(), sound.samples.begin() + std::ptrdiff_t(samples.size()), samples.begin(),
                   [](float x) { return std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f; });
    if (samples.empty())
        return nullptr;
    return std::make_unique<PulseSoundPlayer>(m_pulse, spec, std::move(samples));
}
