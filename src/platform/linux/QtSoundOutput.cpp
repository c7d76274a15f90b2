/*
 * Converts a decoded float sound into 16-bit PCM for the default audio output, and wraps it in a
 * player that streams it from an in-memory buffer. The sink is made lazily, by prepareToPlay() or
 * play(). setCurrentTime() only records a byte offset, which play() seeks to. Each play() stops
 * any sound still going and restarts from that offset.
 */
#include "platform/linux/QtSoundOutput.h"

#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QMediaDevices>

#include <algorithm>
#include <cmath>

namespace {

class QtSoundPlayer : public SoundPlayer {
public:
    QtSoundPlayer(QAudioDevice device, QAudioFormat format, QByteArray pcm)
        : m_device(std::move(device))
        , m_format(format)
        , m_pcm(std::move(pcm))
    {
        // m_pcm is declared before m_buffer, so it is destroyed after the buffer that reads it in
        // place.
        m_buffer.setBuffer(&m_pcm);
        m_buffer.open(QIODevice::ReadOnly);
    }

    ~QtSoundPlayer() override
    {
        if (m_sink)
            m_sink->stop();
    }

    float volume() const override { return m_volume; }

    void setVolume(float volume) override
    {
        m_volume = std::clamp(volume, 0.0f, 1.0f);
        if (m_sink)
            m_sink->setVolume(m_volume);
    }

    void prepareToPlay() override
    {
        if (m_sink)
            return;
        m_sink = std::make_unique<QAudioSink>(m_device, m_format);
        m_sink->setVolume(m_volume);
    }

    void setCurrentTime(double seconds) override
    {
        const qint64 frameBytes = m_format.bytesPerFrame();
        // Non-finite or negative times go to the start. For example, 0.5 s at 48000 Hz in stereo
        // Int16 is 24000 frames of 4 bytes, so the offset is 96000; any offset is capped at the
        // sound's size.
        const double frames = std::isfinite(seconds) ? std::max(0.0, seconds) * m_format.sampleRate() : 0.0;
        m_position = std::min(qint64(frames) * frameBytes, qint64(m_pcm.size()));
    }

    void play() override
    {
        prepareToPlay();
        if (m_sink->state() != QAudio::StoppedState)
            m_sink->stop();  // restart rather than overlap
        m_buffer.seek(m_position);
        m_sink->start(&m_buffer);
    }

private:
    QAudioDevice m_device;
    QAudioFormat m_format;
    QByteArray m_pcm;
    QBuffer m_buffer;
    std::unique_ptr<QAudioSink> m_sink;
    float m_volume = 1;
    qint64 m_position = 0;
};

}  // namespace

std::unique_ptr<SoundPlayer> QtSoundOutput::makePlayer(const PcmSound& sound)
{
    // Null is returned when there is no rate, no channel or no sample, or when there is no output
    // device.
    if (sound.sampleRate <= 0 || sound.channelCount <= 0 || sound.samples.empty())
        return nullptr;
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull())
        return nullptr;
    // 16-bit integer PCM is what every output takes.
    QAudioFormat format;
    format.setSampleRate(sound.sampleRate);
    format.setChannelCount(sound.channelCount);
    format.setSampleFormat(QAudioFormat::Int16);
    QByteArray pcm(qsizetype(sound.samples.size() * sizeof(qint16)), Qt::Uninitialized);
    auto* out = reinterpret_cast<qint16*>(pcm.data());
    for (std::size_t i = 0; i < sound.samples.size(); ++i) {
        // NaN and infinities become silence, and values beyond full scale are clipped, so 1.0 maps
        // to 32767 and -1.0 to -32767.
        const float x = std::isfinite(sound.samples[i]) ? std::clamp(sound.samples[i], -1.0f, 1.0f) : 0.0f;
        out[i] = qint16(std::lround(x * 32767.0f));
    }
    return std::make_unique<QtSoundPlayer>(device, format, std::move(pcm));
}
