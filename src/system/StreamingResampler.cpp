/*
 * Converts interleaved float audio of any channel count to mono at another rate, one buffer at a
 * time. create checks the rates and channel count, then builds a single-channel libsoxr converter
 * that the object owns and deletes. process averages the channels into a reused scratch buffer and
 * feeds it to the converter, which keeps its state between calls. finish drains the samples the
 * converter still holds, and reset clears it for a new stream.
 */
#include "system/StreamingResampler.h"

#include <algorithm>

#include <soxr.h>

#include <cmath>

namespace {
// isfinite rejects NaN and both infinities before the range test.
bool usableRate(double rate)
{
    return std::isfinite(rate) && rate >= StreamingResampler::minimumRate && rate <= StreamingResampler::maximumRate;
}
}  // namespace

std::unique_ptr<StreamingResampler> StreamingResampler::create(double inputRate, int channelCount,
                                                               double outputRate, QString* error)
{
    if (!usableRate(inputRate) || !usableRate(outputRate)) {
        if (error)
            *error = QStringLiteral("unsupported sample rate");
        return nullptr;
    }
    if (channelCount < 1 || channelCount > maximumChannels) {
        if (error)
            *error = QStringLiteral("unsupported channel count");
        return nullptr;
    }
    // The converter is built for one channel because process mixes down to mono before conversion;
    // the input and output are both 32-bit float.
    soxr_error_t failure = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t converter = soxr_create(inputRate, outputRate, 1, &failure, &io, &quality, nullptr);
    // A converter returned together with an error is deleted here, so a failed create leaves
    // nothing allocated.
    if (!converter || failure) {
        if (converter)
            soxr_delete(converter);
        if (error)
            *error = QString::fromUtf8(failure ? failure : "converter not made");
        return nullptr;
    }
    // make_unique cannot reach the private constructor, so the pointer is wrapped by hand.
    return std::unique_ptr<StreamingResampler>(new StreamingResampler(converter, inputRate, channelCount, outputRate));
}

StreamingResampler::StreamingResampler(soxr* converter, double inputRate, int channelCount, double outputRate)
    : m_converter(converter)
    , m_inputRate(inputRate)
    , m_channelCount(channelCount)
    , m_outputRate(outputRate)
{
}

StreamingResampler::~StreamingResampler() { soxr_delete(m_converter); }

void StreamingResampler::reset() { soxr_clear(m_converter); }

// Example: 48000 to 16000 with 480 frames gives trunc(160) + 1 = 161.
std::size_t StreamingResampler::capacity(std::size_t frameCount) const
{
    return std::size_t(std::trunc(m_outputRate / m_inputRate * double(frameCount))) + 1;
}

bool StreamingResampler::process(const float* interleaved, std::size_t frameCount, std::vector<float>& output,
                                 QString* error)
{
    // Clearing first means the output holds only this buffer's samples, or nothing after an early
    // return or a failure.
    output.clear();
    // An empty or null buffer never reaches the converter, so its state stays as it was.
    if (frameCount == 0 || !interleaved)
        return true;
    m_mono.resize(frameCount);
    for (std::size_t i = 0; i < frameCount; ++i) {
        // Summed in double: two near-maximum floats would overflow a float sum.
        double sum = 0;
        for (int c = 0; c < m_channelCount; ++c) {
            const float x = interleaved[i * std::size_t(m_channelCount) + std::size_t(c)];
            if (std::isfinite(x))
                sum += double(x);
        }
        // Example with two channels: 0.5 and NaN sum to 0.5, which is divided by 2 to give 0.25.
        m_mono[i] = float(std::clamp(sum / double(m_channelCount), -maximumSample, maximumSample));
    }
    output.resize(capacity(frameCount));
    std::size_t used = 0;
    std::size_t produced = 0;
    const soxr_error_t failure =
        soxr_process(m_converter, m_mono.data(), frameCount, &used, output.data(), output.size(), &produced);
    if (failure) {
        output.clear();
        if (error)
            *error = QString::fromUtf8(failure);
        return false;
    }
    // Shrinks the buffer, sized for the most the converter could give, to what it actually wrote.
    output.resize(produced);
    return true;
}

bool StreamingResampler::finish(std::vector<float>& output, QString* error)
{
    output.clear();
    std::vector<float> chunk(4096);
    for (;;) {
        std::size_t produced = 0;
        const soxr_error_t failure =
            soxr_process(m_converter, nullptr, 0, nullptr, chunk.data(), chunk.size(), &produced);
        if (failure) {
            output.clear();
            if (error)
                *error = QString::fromUtf8(failure);
            return false;
        }
        if (produced == 0)
            return true;
        output.insert(output.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(produced));
    }
}
