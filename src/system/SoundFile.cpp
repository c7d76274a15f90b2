/*
 * Decodes a whole sound file into interleaved float PCM with one libsndfile read, after bounding
 * the header: rate 1–384000 Hz, 1–8 channels, and a length of at most maximumSeconds.
 */
#include "system/SoundFile.h"

#include <QFile>
#include <sndfile.h>

#include <memory>

std::optional<PcmSound> SoundFile::decode(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    SF_INFO info{};
    const QByteArray nativePath = QFile::encodeName(path);
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(nativePath.constData(), SFM_READ, &info), &sf_close);
    if (!file)
        return std::nullopt;
    // A damaged header must not make us allocate without bound.
    if (info.samplerate <= 0 || info.samplerate > 384000 || info.channels <= 0 || info.channels > 8
        || info.frames <= 0 || double(info.frames) > maximumSeconds * info.samplerate)
        return std::nullopt;
    PcmSound sound;
    sound.sampleRate = info.samplerate;
    sound.channelCount = info.channels;
    // Sized from the declared frames (2 s of stereo at 48 kHz gives 192000 floats), then shrunk to
    // the frames actually read.
    sound.samples.resize(std::size_t(info.frames) * std::size_t(info.channels));
    const sf_count_t read = sf_readf_float(file.get(), sound.samples.data(), info.frames);
    if (read <= 0)
        return std::nullopt;
    sound.samples.resize(std::size_t(read) * std::size_t(info.channels));
    return sound;
}
