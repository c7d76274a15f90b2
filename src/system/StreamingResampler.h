#pragma once

#include <QString>
#include <cstddef>
#include <memory>
#include <vector>

struct soxr;

// Converts a stream of interleaved float buffers to mono at another rate (libsoxr). The filter
// history carries over from one buffer to the next, so a stream cut into buffers converts as one.
// Not thread-safe: one thread feeds it.
class StreamingResampler {
public:
    // Rates the converter is made for; anything else (or 0, negative, NaN) is refused.
    static constexpr double minimumRate = 1000;
    static constexpr double maximumRate = 768000;
    static constexpr int maximumChannels = 32;
    // Mixed samples are clipped to this magnitude. Full scale is 1; anything far beyond it is a
    // broken source, and left as it is it would overflow the filters downstream into inf and NaN.
    static constexpr double maximumSample = 1.0e6;

    // None when the rates or the channel count cannot be converted; error says why.
    static std::unique_ptr<StreamingResampler> create(double inputRate, int channelCount, double outputRate,
                                                      QString* error = nullptr);
    ~StreamingResampler();
    StreamingResampler(const StreamingResampler&) = delete;
    StreamingResampler& operator=(const StreamingResampler&) = delete;

    double inputRate() const { return m_inputRate; }
    double outputRate() const { return m_outputRate; }
    int channelCount() const { return m_channelCount; }

    // Most samples one buffer of frameCount frames can give: trunc(out / in × frames) + 1.
    std::size_t capacity(std::size_t frameCount) const;

    // Converts one buffer; the output never exceeds capacity(frameCount) (the converter holds
    // back what does not fit). Channels are averaged; non-finite samples count as silence, so
    // that one bad sample cannot poison the filter, and the mix is clipped to ±maximumSample.
    // False, with error set, when the converter fails.
    bool process(const float* interleaved, std::size_t frameCount, std::vector<float>& output,
                 QString* error = nullptr);
    // Ends the stream: gives what the converter still holds back. Afterwards only reset() is valid.
    bool finish(std::vector<float>& output, QString* error = nullptr);
    // Forgets the filter history and whatever input it still holds back.
    void reset();

private:
    StreamingResampler(soxr* converter, double inputRate, int channelCount, double outputRate);

    soxr* m_converter;
    double m_inputRate;
    int m_channelCount;
    double m_outputRate;
    std::vector<float> m_mono;
};
