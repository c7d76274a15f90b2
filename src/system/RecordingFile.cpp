/*
 * Decodes a sound file with libsndfile, checks its header against the resampler's limits and
 * maximumSeconds, then streams it in fixed chunks through a StreamingResampler that yields mono 16
 * kHz floats. Failures go through failed(), which fills the optional error text and returns
 * nullopt.
 */
#include "system/RecordingFile.h"

#include "system/StreamingResampler.h"

#include <QFile>
#include <sndfile.h>

#include <algorithm>
#include <memory>

namespace {

// The reason is written only when the caller passed a pointer, so error may be null.
std::optional<std::vector<float>> failed(QString* error, const QString& why)
{
    if (error)
        *error = why;
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<float>> RecordingFile::readMono16k(const QString& path, QString* error)
{
    SF_INFO info{};
    const QByteArray nativePath = QFile::encodeName(path);
    // sf_close as the unique_ptr deleter closes the file on every return path.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(nativePath.constData(), SFM_READ, &info), &sf_close);
    // sf_strerror(nullptr) reports the error of the last failed sf_open.
    if (!file)
        return failed(error, QString::fromUtf8(sf_strerror(nullptr)));
    // A damaged or crafted header must not size an allocation.
    if (info.samplerate < StreamingResampler::minimumRate || info.samplerate > StreamingResampler::maximumRate)
        return failed(error, QStringLiteral("the sample rate %1 Hz is out of range").arg(info.samplerate));
    if (info.channels < 1 || info.channels > StreamingResampler::maximumChannels)
        return failed(error, QStringLiteral("%1 channels are out of range").arg(info.channels));
    if (info.frames < 0 || double(info.frames) > maximumSeconds * double(info.samplerate))
        return failed(error, QStringLiteral("the declared length is out of range (more than %1 s)").arg(maximumSeconds));

    QString why;
    const std::unique_ptr<StreamingResampler> resampler =
        StreamingResampler::create(info.samplerate, info.channels, 16000, &why);
    if (!resampler)
        return failed(error, why);
    constexpr sf_count_t chunkFrames = 16384;
    // One chunk of interleaved frames: 16384 frames × 2 channels = 32768 floats.
    std::vector<float> interleaved(std::size_t(chunkFrames) * std::size_t(info.channels));
    std::vector<float> out, converted;
    // Estimated from the declared length: 10 s at 44.1 kHz (441000 frames) reserves 160000 + 16
    // samples.
    out.reserve(std::size_t(double(info.frames) * 16000.0 / info.samplerate) + 16);
    sf_count_t remaining = info.frames;
    while (remaining > 0) {
        const sf_count_t got = sf_readf_float(file.get(), interleaved.data(), std::min(chunkFrames, remaining));
        // A failed or empty read ends the loop; what was resampled so far is kept.
        if (got <= 0)
            break;
        remaining -= got;
        if (!resampler->process(interleaved.data(), std::size_t(got), converted, &why))
            return failed(error, why);
        out.insert(out.end(), converted.begin(), converted.end());
    }
    // An error only when no frame at all was read; a file that ends early still returns what was
    // read.
    if (remaining == info.frames)
        return failed(error, QStringLiteral("the file holds no sound"));
    // The resampler's final output is appended after the streamed chunks.
    if (!resampler->finish(converted, &why))
        return failed(error, why);
    out.insert(out.end(), converted.begin(), converted.end());
    return out;
}
