/*
 * Records from PulseAudio's default source as native float samples and hands them to a tap in
 * buffers of a fixed frame count. readDefaultSource finds the default source's name, rate, channel
 * count and channel map; start opens a record stream in exactly that format on that source and
 * waits until it is ready; the loop thread's read callback then passes the data through deliver.
 * Each public method takes the connection lock, so changing the tap or disposing the stream never
 * overlaps a delivery. Failures surface as AudioInputError from start or as a zero format
 * elsewhere.
 */
#include "platform/linux/PulseAudioInput.h"

#include "core/Log.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>

#include <cstring>

namespace {
constexpr std::chrono::milliseconds connectTimeout{2000};
constexpr std::chrono::milliseconds answerTimeout{2000};
constexpr std::chrono::milliseconds streamTimeout{3000};
// How long the end of a recording waits for what the server sent before it.
constexpr std::chrono::milliseconds deliveryTimeout{1000};

// Lives on readDefaultSource's stack: each callback writes into it and signals, and
// readDefaultSource waits on the operation before reading it.
struct SourceQuery {
    PulseConnection* pulse;
    QByteArray name;
    AudioInputFormat format;
    pa_channel_map channelMap{};
    bool found = false;
};
}  // namespace

PulseAudioInput::PulseAudioInput(QString server)
    : m_pulse(std::move(server))
{
}

PulseAudioInput::~PulseAudioInput()
{
    PulseConnection::Locker lock(m_pulse);
    disposeStream();
    m_tap = nullptr;
    m_pulse.disconnect();
}

AudioInputFormat PulseAudioInput::inputFormat()
{
    PulseConnection::Locker lock(m_pulse);
    return readDefaultSource();
}

// Lock held.
AudioInputFormat PulseAudioInput::readDefaultSource()
{
    // Cleared first, so every early return leaves a zero rate, which start takes as no microphone.
    m_format = {};
    m_sourceName.clear();
    if (!m_pulse.ensureConnected(connectTimeout)) {
        Log::line(QStringLiteral("[KIV-AUDIO] sound server not reachable: ") + m_pulse.lastError());
        return {};
    }
    SourceQuery query{&m_pulse, {}, {}, {}, false};
    pa_operation* serverInfo = pa_context_get_server_info(
        m_pulse.context(),
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* q = static_cast<SourceQuery*>(userdata);
            if (info && info->default_source_name)
                q->name = info->default_source_name;
            q->pulse->signal();
        },
        &query);
    // A timed-out answer or a server without a default source both give a zero format.
    if (!m_pulse.waitFor(serverInfo, answerTimeout) || query.name.isEmpty())
        return {};
    pa_operation* sourceInfo = pa_context_get_source_info_by_name(
        m_pulse.context(), query.name.constData(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* q = static_cast<SourceQuery*>(userdata);
            // Only a real entry (eol 0) with a valid sample spec is taken; the end-of-list call
            // merely signals.
            if (info && eol == 0 && pa_sample_spec_valid(&info->sample_spec)) {
                q->format = {double(info->sample_spec.rate), int(info->sample_spec.channels)};
                q->channelMap = info->channel_map;
                q->found = true;
            }
            q->pulse->signal();
        },
        &query);
    if (!m_pulse.waitFor(sourceInfo, answerTimeout) || !query.found)
        return {};
    // The members change only once both answers came, so start records on the source whose format
    // was read.
    m_sourceName = query.name;
    m_format = query.format;
    m_channelMap = query.channelMap;
    return m_format;
}

void PulseAudioInput::installTap(int framesPerBuffer, Tap tap)
{
    PulseConnection::Locker lock(m_pulse);
    m_tap = std::move(tap);
    m_tapFrames = framesPerBuffer;
    // Samples left over were grouped for the earlier frame count, so they are dropped.
    m_pending.clear();
}

void PulseAudioInput::removeTap()
{
    // Callbacks run with the lock held, so once we hold it no tap is running.
    PulseConnection::Locker lock(m_pulse);
    m_tap = nullptr;
    m_pending.clear();
}

void PulseAudioInput::start()
{
    PulseConnection::Locker lock(m_pulse);
    disposeStream();
    // Records in the format inputFormat() reported, which the caller's converter was made for.
    if (m_format.sampleRate <= 0 && readDefaultSource().sampleRate <= 0)
        throw AudioInputError("No microphone is available.");
    if (!m_pulse.ensureConnected(connectTimeout))
        throw AudioInputError("The sound server cannot be reached.");

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = uint32_t(m_format.sampleRate);
    spec.channels = uint8_t(m_format.channelCount);
    // The source's own channel layout: the server then hands the channels over without remixing.
    pa_channel_map map = m_channelMap;
    // Where the stored map does not fit the spec, e.g. never filled because no source was read,
    // the default map for that channel count is used.
    if (!pa_channel_map_compatible(&map, &spec))
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    m_stream = pa_stream_new(m_pulse.context(), "Dictation", &spec, &map);
    if (!m_stream)
        throw AudioInputError("The microphone could not be opened.");
    pa_stream_set_state_callback(m_stream, &PulseAudioInput::streamStateChanged, this);
    pa_stream_set_read_callback(m_stream, &PulseAudioInput::streamReadable, this);
    pa_stream_set_moved_callback(
        m_stream,
        [](pa_stream* stream, void*) {
            const char* name = pa_stream_get_device_name(stream);
            Log::line(QStringLiteral("[KIV-AUDIO] input moved to ") + QString::fromUtf8(name ? name : "?"));
        },
        this);

    // Fragments of one tap buffer keep the level meter lively without waking up too often.
    pa_buffer_attr attributes{};
    // -1 lets the server choose. Example: 480 tap frames in stereo float give 480 × 2 × 4 = 3840
    // bytes per fragment; without a tap, 1024 frames.
    attributes.maxlength = uint32_t(-1);
    attributes.fragsize = uint32_t(pa_frame_size(&spec) * std::size_t(m_tapFrames > 0 ? m_tapFrames : 1024));
    attributes.tlength = attributes.prebuf = attributes.minreq = uint32_t(-1);
    if (pa_stream_connect_record(m_stream, m_sourceName.constData(), &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
        const QString error = QString::fromUtf8(pa_strerror(pa_context_errno(m_pulse.context())));
        disposeStream();
        throw AudioInputError(("The microphone could not be opened: " + error).toStdString());
    }
    // Waits up to three seconds for ready or for a failed or terminated state; the state callback
    // signals each change.
    m_pulse.waitFor(
        [this] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)) || pa_stream_get_state(m_stream) == PA_STREAM_READY; },
        streamTimeout);
    if (pa_stream_get_state(m_stream) != PA_STREAM_READY) {
        const int code = pa_context_errno(m_pulse.context());
        // A zero error code with a stream not ready means the wait ran out, e.g. the stream was
        // still being created.
        const QString error = code ? QString::fromUtf8(pa_strerror(code)) : QStringLiteral("timed out");
        disposeStream();
        throw AudioInputError(("The microphone could not be opened: " + error).toStdString());
    }
    // m_running is set only once the stream is ready, so a stream that fails while starting is not
    // logged as ended.
    m_pending.clear();
    m_running = true;
}

void PulseAudioInput::stop()
{
    PulseConnection::Locker lock(m_pulse);
    disposeStream();
}

void PulseAudioInput::deliverReceived()
{
    PulseConnection::Locker lock(m_pulse);
    // Without a ready stream there is nothing to wait for and it returns at once.
    if (!m_stream || pa_stream_get_state(m_stream) != PA_STREAM_READY)
        return;
    // The server answers in order on the one connection, and the loop thread hands each piece of
    // sound to the tap as it reads it: once this answer is in, so is all sound sent before it.
    m_pulse.waitFor(pa_stream_update_timing_info(m_stream, nullptr, nullptr), deliveryTimeout);
}

// Lock held.
void PulseAudioInput::disposeStream()
{
    // Cleared first, so the stream's end is not logged as an unexpected loss.
    m_running = false;
    m_pending.clear();
    if (!m_stream)
        return;
    // Callbacks are detached before disconnecting and unreferencing, so the stream's last state
    // changes no longer reach this object.
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    pa_stream_set_moved_callback(m_stream, nullptr, nullptr);
    // Only a stream still in a good state needs disconnecting; a failed or terminated one is just
    // released.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)))
        pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
}

void PulseAudioInput::streamStateChanged(pa_stream* stream, void* userdata)
{
    auto* self = static_cast<PulseAudioInput*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // exchange makes the log appear once per running stream, and never for a stream start() has
    // not marked running.
    if (!PA_STREAM_IS_GOOD(state) && self->m_running.exchange(false)) {
        const int code = pa_context_errno(pa_stream_get_context(stream));
        Log::line(QStringLiteral("[KIV-AUDIO] input stream ended: ")
                  + QString::fromUtf8(code ? pa_strerror(code) : "source removed"));
    }
    // Every state change signals, which wakes the wait in start.
    self->m_pulse.signal();
}

void PulseAudioInput::streamReadable(pa_stream* stream, std::size_t, void* userdata)
{
    auto* self = static_cast<PulseAudioInput*>(userdata);
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Drains every readable fragment in one call; a failed peek or an empty one stops the loop.
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        if (data)  // a hole (no data) is skipped
            self->deliver(static_cast<const float*>(data), bytes / sizeof(float));
        pa_stream_drop(stream);
    }
}

// Loop thread, lock held: regroups what the server sent into buffers of m_tapFrames frames.
void PulseAudioInput::deliver(const float* samples, std::size_t count)
{
    if (!m_tap || m_tapFrames <= 0 || m_format.channelCount <= 0)
        return;
    // Example: 480 frames in stereo make 960 samples; 300 pending plus 1500 received give 1800, so
    // one buffer of 960 goes out and 840 remain.
    const std::size_t bufferSamples = std::size_t(m_tapFrames) * std::size_t(m_format.channelCount);
    m_pending.insert(m_pending.end(), samples, samples + count);
    std::size_t offset = 0;
    while (m_pending.size() - offset >= bufferSamples) {
        m_tap(m_pending.data() + offset, m_tapFrames);
        offset += bufferSamples;
    }
    // The consumed prefix is erased once after the loop, leaving fewer than one buffer's worth
    // pending.
    m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(offset));
}
