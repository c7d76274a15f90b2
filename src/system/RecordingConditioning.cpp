/*
 * Implements the loudness measures and transformations over mono float buffers. They rest on two
 * primitives, peak() and rms(), and a 20 ms frame length: levels() ranks frame RMS values,
 * trimSilence() and compressSilence() call a frame loud when its RMS exceeds a threshold scaled
 * from the peak, and condition() chains highPassed(), an optional softLimit() and normalizeGain().
 * Durations become sample counts through samplesFor(), which truncates and clamps. The
 * transforming functions return the input as is when there is nothing for them to do.
 */
#include "system/RecordingConditioning.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// A length in samples from a duration: computed in double precision, truncated toward zero.
std::int64_t samplesFor(double sampleRate, double seconds)
{
    // Example: 16000 Hz × 0.02 s = 320 samples, 44100 × 0.02 = 882. A NaN product (a NaN rate, or
    // infinity × 0) gives 0; infinities and huge values clamp to ±INT32_MAX so the integer cast
    // stays defined.
    const double value = std::trunc(sampleRate * seconds);
    if (std::isnan(value))
        return 0;
    constexpr double limit = double(std::numeric_limits<std::int32_t>::max());
    return std::int64_t(std::clamp(value, -limit, limit));
}

// All three frame-based functions measure loudness through this one function.
float frameLoudness(const float* samples, std::size_t count)
{
    return RecordingConditioning::rms(samples, count);
}

}  // namespace

float RecordingConditioning::peak(const float* samples, std::size_t count)
{
    float result = 0;
    for (std::size_t i = 0; i < count; ++i)
        result = std::max(result, std::fabs(samples[i]));  // a NaN never wins the comparison
    return result;
}

float RecordingConditioning::rms(const float* samples, std::size_t count)
{
    if (count == 0)
        return 0;
    // Summed in double so long buffers of small samples keep their precision; the result is
    // rounded to float once.
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += double(samples[i]) * double(samples[i]);
    return float(std::sqrt(sum / double(count)));
}

std::size_t RecordingConditioning::frameLength(double sampleRate)
{
    // At least 1, so callers can divide by the frame length: a rate of 49 Hz gives trunc(0.98) =
    // 0, raised to 1.
    return std::size_t(std::max<std::int64_t>(samplesFor(sampleRate, 0.02), 1));
}

RecordingConditioning::InputLevels RecordingConditioning::levels(const std::vector<float>& samples, double sampleRate)
{
    const std::size_t frame = frameLength(sampleRate);
    // A trailing partial frame is left out: 1000 samples at 16 kHz make 3 frames of 320, and the
    // last 40 samples are dropped.
    const std::size_t frames = samples.size() / frame;
    if (frames == 0)
        return {};
    std::vector<float> loudness(frames);
    for (std::size_t k = 0; k < frames; ++k)
        loudness[k] = frameLoudness(samples.data() + k * frame, frame);
    // NaN sorts last, so the ordering stays total.
    std::sort(loudness.begin(), loudness.end(),
              [](float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
    // Nearest-rank percentile over the sorted frames: with 11 frames, at(0.9) reads index round(10
    // × 0.9) = 9 and at(0.1) reads index 1; the clamp keeps the index inside the vector.
    const auto at = [&](double fraction) {
        const double index = std::round(double(frames - 1) * fraction);
        return loudness[std::size_t(std::clamp(index, 0.0, double(frames - 1)))];
    };
    // Order is {speech, noise}, matching the field order of InputLevels.
    return {at(0.9), at(0.1)};
}

std::vector<float> RecordingConditioning::trimSilence(const std::vector<float>& samples, double sampleRate)
{
    const float top = peak(samples);
    // A recording whose peak is at most 0.02 is too quiet to judge and comes back untouched.
    if (samples.empty() || top <= 0.02f)
        return samples;
    const std::size_t count = samples.size();
    const std::size_t frame = frameLength(sampleRate);
    const std::int64_t frontMargin = samplesFor(sampleRate, 0.3);
    const std::int64_t backMargin = samplesFor(sampleRate, 0.15);
    // Loud means RMS above 4% of the peak with a floor of 0.008: peak 0.5 gives 0.02, peak 0.1
    // gives 0.004, lifted to 0.008.
    const float threshold = std::max(0.04f * top, 0.008f);
    const auto loud = [&](std::size_t k) {
        const std::size_t start = k * frame;
        // The last frame may be shorter than frame; count - start measures only the samples it
        // has.
        return frameLoudness(samples.data() + start, std::min(frame, count - start)) > threshold;
    };

    // Index of the final, possibly partial frame: 1000 samples in 320-sample frames give 999 / 320
    // = 3, so frames 0 to 3.
    const std::size_t lastFrame = (count - 1) / frame;
    std::size_t first = 0;
    while (first <= lastFrame && !loud(first))
        ++first;
    if (first > lastFrame)
        return samples;
    std::size_t last = lastFrame;
    while (!loud(last))
        --last;  // stops at `first` at the latest

    const std::int64_t speechStart = std::int64_t(first * frame);
    // The end covers the whole last loud frame, capped at count when that frame is partial.
    const std::int64_t speechEnd = std::int64_t(std::min(last * frame + frame, count));
    // Margins of 0.3 s before and 0.15 s after (4800 and 2400 samples at 16 kHz), clipped to the
    // buffer: first loud frame 50 at 320 samples gives speechStart 16000 and from 11200.
    const std::int64_t from = std::max<std::int64_t>(speechStart - frontMargin, 0);
    const std::int64_t to = std::min<std::int64_t>(speechEnd + backMargin, std::int64_t(count));
    if (from <= 0 && to >= std::int64_t(count))
        return samples;
    // std::max(from, to) keeps the range from running backwards.
    return std::vector<float>(samples.begin() + from, samples.begin() + std::max(from, to));
}

std::vector<float> RecordingConditioning::compressSilence(const std::vector<float>& samples, double sampleRate,
                                                          double maxGapSeconds)
{
    const float top = peak(samples);
    if (samples.empty() || top <= 0.02f)
        return samples;
    const std::size_t count = samples.size();
    const std::size_t frame = frameLength(sampleRate);
    const std::int64_t maxGap = samplesFor(sampleRate, maxGapSeconds);
    // Threshold of 8% of the peak with a floor of 0.01, higher than trimSilence's, so more frames
    // count as pause here.
    const float threshold = std::max(0.08f * top, 0.01f);

    std::vector<float> output;
    output.reserve(count);
    std::int64_t quietRun = 0;
    for (std::size_t start = 0; start < count; start += frame) {
        const std::size_t n = std::min(frame, count - start);
        const float* begin = samples.data() + start;
        // A loud frame is copied whole and ends the current pause.
        if (frameLoudness(begin, n) > threshold) {
            output.insert(output.end(), begin, begin + n);
            quietRun = 0;
            continue;
        }
        // Each pause keeps only its first maxGap samples: with maxGap 8000 and 320-sample frames,
        // 25 quiet frames fit; with maxGap 8100 the 26th keeps 100 samples, and later quiet frames
        // add nothing until a loud frame resets the run.
        if (quietRun < maxGap) {
            const std::size_t keep = std::min<std::size_t>(n, std::size_t(maxGap - quietRun));
            output.insert(output.end(), begin, begin + keep);
        }
        quietRun += std::int64_t(n);
    }
    return output;
}

std::vector<float> RecordingConditioning::highPassed(const std::vector<float>& samples, double sampleRate,
                                                     float cutoff)
{
    // Fewer than 3 samples, or a rate that is not positive (NaN included), skip filtering.
    if (samples.size() < 3 || !(sampleRate > 0))
        return samples;
    // Twice pi in single precision, rounded toward zero, as the filter was tuned with.
    constexpr float twoPi = 2.0f * 3.1415925f;
    // Second-order high-pass with Q = 1/√2, since alpha = sin ω / (2Q); at 75 Hz and 16 kHz, ω ≈
    // 0.02945 rad.
    const float omega = cutoff * twoPi / float(sampleRate);
    const float s = std::sin(omega);
    const float c = std::cos(omega);
    const float alpha = s / 1.4142135f;
    const float a0 = 1.0f + alpha;
    const float b0 = (1.0f + c) / 2.0f / a0;
    const float b1 = -(1.0f + c) / a0;
    const float b2 = (1.0f + c) / 2.0f / a0;
    const float a1 = -2.0f * c / a0;
    const float a2 = (1.0f - alpha) / a0;

    std::vector<float> output(samples.size());
    // The filter starts from rest, so the first outputs carry a start-up transient.
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float x = samples[i];
        // Direct form I: the current input, two past inputs and two past outputs, with every
        // coefficient already divided by a0.
        const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        output[i] = y;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
    }
    return output;
}

std::vector<float> RecordingConditioning::softLimit(const std::vector<float>& samples, float threshold, float ceiling)
{
    if (samples.empty())
        return samples;
    const float top = peak(samples);
    const float range = top - threshold;
    // No limiting when the peak does not exceed the threshold; the negated test also catches a NaN
    // range.
    if (!(range > 0))
        return samples;
    std::vector<float> output(samples);
    for (float& x : output) {
        const float magnitude = std::fabs(x);
        if (magnitude <= threshold)
            continue;
        // A square-root curve keeps threshold at threshold and maps the peak exactly to ceiling:
        // threshold 0.25, ceiling 0.5, peak 0.85 gives range 0.6, so 0.4 becomes 0.25 × √(0.15 /
        // 0.6) + 0.25 = 0.375 and 0.85 becomes 0.5; copysign restores the sign.
        const float limited = (ceiling - threshold) * std::sqrt((magnitude - threshold) / range) + threshold;
        x = std::copysign(limited, x);
    }
    return output;
}

std::vector<float> RecordingConditioning::normalizeGain(const std::vector<float>& samples, float targetPeak,
                                                        float maxGain)
{
    if (samples.empty())
        return samples;
    const float top = peak(samples);
    if (top <= 0.0005f)
        return samples;  // near-digital silence is never amplified
    // Target over peak, capped: peak 0.35 with target 0.7 gives 2.0; peak 0.01 gives 70, capped at
    // maxGain.
    const float gain = std::min(targetPeak / top, maxGain);
    if (!(gain > 1.02f))
        return samples;  // only ever amplifies
    std::vector<float> output(samples);
    for (float& x : output)
        x *= gain;
    return output;
}

std::vector<float> RecordingConditioning::condition(const std::vector<float>& samples, double sampleRate)
{
    if (samples.empty())
        return samples;
    // 75 Hz high-pass first; the limiter runs only when the filtered peak exceeds 0.6, squeezing
    // everything above 0.25 into 0.25–0.5, after which a peak of 0.5 gets gain 1.4 to reach 0.7.
    std::vector<float> y = highPassed(samples, sampleRate, 75.0f);
    if (peak(y) > 0.6f)
        y = softLimit(y, 0.25f, 0.5f);
    return normalizeGain(y, 0.7f, 12.0f);
}
