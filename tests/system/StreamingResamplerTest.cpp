/*
 * Drives StreamingResampler from a given rate and channel count to 16 kHz mono and checks what it
 * promises: output chunks stay within capacity(), total length follows the rate ratio, pitch and
 * level are kept, channels are averaged, bad rates or layouts are refused with an error message,
 * and non-finite or extreme samples never reach the output as non-finite values. Every test feeds
 * its input through convert(), so only whole 1024-frame buffers are processed. The last test also
 * runs the result through RecordingConditioning::condition to show that the whole chain stays
 * finite.
 */
#include "system/AudioTestSupport.h"
#include "system/RecordingConditioning.h"
#include "system/StreamingResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Feeds the input in 1024-frame buffers and collects the output; records the largest chunk.
std::vector<float> convert(StreamingResampler& resampler, const std::vector<float>& interleaved,
                           std::size_t* largestChunk = nullptr)
{
    const std::size_t channels = std::size_t(resampler.channelCount());
    // Counted in interleaved samples, so with two channels one 1024-frame buffer spans 2048
    // floats.
    const std::size_t bufferSamples = 1024 * channels;
    std::vector<float> all, chunk;
    // Only whole buffers are fed, and a tail shorter than 1024 frames is dropped, which is why the
    // length check rounds the input down to whole buffers.
    for (std::size_t offset = 0; offset + bufferSamples <= interleaved.size(); offset += bufferSamples) {
        EXPECT_TRUE(resampler.process(interleaved.data() + offset, 1024, chunk));
        if (largestChunk)
            *largestChunk = std::max(*largestChunk, chunk.size());
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    return all;
}

}  // namespace

TEST(StreamingResampler, ChunksNeverExceedTheOutputCapacity)
{
    const struct {
        double rate;
        std::size_t capacity;
    } cases[] = {{48000, 342}, {44100, 372}, {16000, 1025}, {8000, 2049}, {96000, 171}};
    for (const auto& c : cases) {
        auto resampler = StreamingResampler::create(c.rate, 1, 16000);
        ASSERT_TRUE(resampler) << c.rate;
        EXPECT_EQ(resampler->capacity(1024), c.capacity) << c.rate;

        // Ten seconds of sound: no chunk above capacity, and nothing lost beyond the filter delay.
        const std::vector<float> input = AudioTest::sine(440, 10.0, 0.5f, c.rate);
        std::size_t largest = 0;
        const std::vector<float> output = convert(*resampler, input, &largest);
        EXPECT_LE(largest, c.capacity) << c.rate;
        // The input is rounded down to whole buffers and then scaled: at 48000 Hz, 480000 samples
        // make 468 buffers, or 479232 samples, which gives 159744 output samples.
        const double expected = double(input.size() / 1024 * 1024) * 16000 / c.rate;
        EXPECT_LE(double(output.size()), expected + 1) << c.rate;
        EXPECT_GT(double(output.size()), expected - 2400) << c.rate;  // < 0.15 s held in the filter
    }
}

TEST(StreamingResampler, KeepsPitchAndLevelAcrossBuffers)
{
    for (double rate : {48000.0, 44100.0, 22050.0}) {
        auto resampler = StreamingResampler::create(rate, 1, 16000);
        ASSERT_TRUE(resampler);
        const std::vector<float> output = convert(*resampler, AudioTest::sine(1000, 3.0, 0.5f, rate));
        // Skips the first 8000 output samples, half a second at 16 kHz, so the filter's start-up
        // is not measured.
        const std::vector<float> steady(output.begin() + 8000, output.end());
        EXPECT_NEAR(AudioTest::frequencyOf(steady, 16000), 1000, 5) << rate;
        EXPECT_NEAR(RecordingConditioning::peak(steady), 0.5f, 0.01f) << rate;
        // A sine with a peak of 0.5 has an RMS of 0.5 / √2 ≈ 0.354.
        EXPECT_NEAR(RecordingConditioning::rms(steady), 0.5f / std::sqrt(2.0f), 0.01f) << rate;
    }
}

TEST(StreamingResampler, AveragesChannels)
{
    auto resampler = StreamingResampler::create(16000, 2, 16000);
    ASSERT_TRUE(resampler);
    std::vector<float> stereo;
    for (int i = 0; i < 16000; ++i) {
        stereo.push_back(0.4f);
        stereo.push_back(0.2f);
    }
    const std::vector<float> output = convert(*resampler, stereo);
    ASSERT_GT(output.size(), 8000u);
    // Each frame mixes 0.4 and 0.2 to 0.3; the middle sample is read so that it lies far from
    // either end of the filtered signal.
    EXPECT_NEAR(output[output.size() / 2], 0.3f, 0.001f);
}

TEST(StreamingResampler, RefusesRatesAndLayoutsItCannotConvert)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double rate;
        int channels;
    } cases[] = {{0, 1}, {-48000, 1}, {nan, 1}, {inf, 1}, {500, 1}, {5e6, 1}, {48000, 0}, {48000, -1}, {48000, 33}};
    for (const auto& c : cases) {
        QString error;
        EXPECT_FALSE(StreamingResampler::create(c.rate, c.channels, 16000, &error)) << c.rate << " " << c.channels;
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(StreamingResampler, NonFiniteSamplesDoNotPoisonTheFilter)
{
    auto resampler = StreamingResampler::create(48000, 1, 16000);
    ASSERT_TRUE(resampler);
    std::vector<float> input = AudioTest::sine(440, 1.0, 0.5f, 48000);
    // One NaN and one +inf back to back at 5000, and -inf at 20000, inside an otherwise clean 440
    // Hz tone.
    input[5000] = std::numeric_limits<float>::quiet_NaN();
    input[5001] = std::numeric_limits<float>::infinity();
    input[20000] = -std::numeric_limits<float>::infinity();
    const std::vector<float> output = convert(*resampler, input);
    ASSERT_FALSE(output.empty());
    for (float x : output)
        ASSERT_TRUE(std::isfinite(x));
    // A peak near 0.5 shows that the bad samples left no spike behind, not merely that every value
    // is finite.
    EXPECT_NEAR(RecordingConditioning::peak(output), 0.5f, 0.05f);
}

TEST(StreamingResampler, NearMaximumStereoSamplesStayFiniteThroughTheConditioningChain)
{
    // A broken source sending ±FLT_MAX on both channels: the mix must not overflow, and what the
    // resampler gives must survive the high-pass filter and the limiter.
    const float big = std::numeric_limits<float>::max();
    // The last edge is the largest float below FLT_MAX.
    const float edges[] = {big, -big, std::nextafter(big, 0.0f)};
    for (float edge : edges) {
        SCOPED_TRACE(edge);
        auto resampler = StreamingResampler::create(48000, 2, 16000);
        ASSERT_TRUE(resampler);
        std::vector<float> input;
        const std::vector<float> tone = AudioTest::sine(440, 1.0, 0.5f, 48000);
        for (std::size_t i = 0; i < tone.size(); ++i) {
            // 400 frames starting at frame 12000, that is 8.3 ms starting at 0.25 s; both channels
            // carry the edge, so the channel mix adds two extreme values.
            const bool burst = i >= 12000 && i < 12400;
            input.push_back(burst ? edge : tone[i]);
            input.push_back(burst ? edge : tone[i]);
        }
        const std::vector<float> output = convert(*resampler, input);
        ASSERT_FALSE(output.empty());
        for (float x : output)
            ASSERT_TRUE(std::isfinite(x));
        // The burst must come through near maximumSample rather than being dropped.
        EXPECT_GE(RecordingConditioning::peak(output), 0.9f * float(StreamingResampler::maximumSample));
        const std::vector<float> conditioned = RecordingConditioning::condition(output, 16000);
        ASSERT_EQ(conditioned.size(), output.size());
        for (float x : conditioned)
            ASSERT_TRUE(std::isfinite(x));
        // The tone after the burst is still there (the limiter squeezes it, but it is not silence).
        EXPECT_GT(RecordingConditioning::peak(conditioned.data() + 10000, 2000), 0.0f);
    }
}
