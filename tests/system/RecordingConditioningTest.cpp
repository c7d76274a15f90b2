#include "system/AudioTestSupport.h"
#include "system/RecordingConditioning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using RC = RecordingConditioning;
using AudioTest::join;
using AudioTest::sine;
using AudioTest::zeros;

namespace {

constexpr double rate = 16000;
constexpr std::size_t frame = 320;

// Frames of alternating +v/-v: each frame's loudness is exactly v.
std::vector<float> framesOf(std::initializer_list<float> loudness)
{
    std::vector<float> out;
    for (float v : loudness)
        for (std::size_t i = 0; i < frame; ++i)
            out.push_back(i % 2 ? -v : v);
    return out;
}

std::vector<float> constant(std::size_t count, float value) { return std::vector<float>(count, value); }

std::vector<float> slice(const std::vector<float>& v, std::size_t from, std::size_t to)
{
    return std::vector<float>(v.begin() + std::ptrdiff_t(from), v.begin() + std::ptrdiff_t(to));
}

// Gain of a filter at one frequency, measured on a steady sine after the filter settled.
float gainAt(double frequency)
{
    const std::vector<float> in = sine(frequency, 2.0, 0.5f);
    const std::vector<float> out = RC::highPassed(in, rate, 75.0f);
    const std::size_t settled = in.size() / 2;
    return RC::rms(out.data() + settled, out.size() - settled) / RC::rms(in.data() + settled, in.size() - settled);
}

}  // namespace

TEST(RecordingConditioning, LevelsPickPercentilesOfWholeFrames)
{
    struct Case {
        const char* name;
        std::vector<float> samples;
        float speech;
        float noise;
    };
    const std::vector<float> partialTail = constant(100, 1.0f);
    const Case cases[] = {
        {"empty", {}, 0, 0},
        {"shorter than a frame", constant(319, 0.5f), 0, 0},
        {"exactly one frame", framesOf({0.5f}), 0.5f, 0.5f},
        {"two frames", framesOf({0.3f, 0.1f}), 0.3f, 0.1f},
        // Ten frames: index round(8.1) = 8 and round(0.9) = 1 of the sorted loudness.
        {"ten frames", framesOf({0.7f, 0.1f, 0.9f, 0.3f, 1.0f, 0.5f, 0.2f, 0.8f, 0.4f, 0.6f}), 0.9f, 0.2f},
        // Six frames: round(4.5) = 5 (halves away from zero) and round(0.5) = 1.
        {"six frames", framesOf({0.6f, 0.2f, 0.5f, 0.1f, 0.4f, 0.3f}), 0.6f, 0.2f},
        {"partial last frame ignored", join({framesOf({0.25f, 0.125f}), partialTail}), 0.25f, 0.125f},
    };
    for (const Case& c : cases) {
        const RC::InputLevels levels = RC::levels(c.samples, rate);
        EXPECT_FLOAT_EQ(levels.speech, c.speech) << c.name;
        EXPECT_FLOAT_EQ(levels.noise, c.noise) << c.name;
    }
}

TEST(RecordingConditioning, FrameLengthFollowsTheRateAndIsNeverZero)
{
    EXPECT_EQ(RC::frameLength(16000), 320u);
    EXPECT_EQ(RC::frameLength(44100), 882u);
    EXPECT_EQ(RC::frameLength(10), 1u);
    EXPECT_EQ(RC::frameLength(0), 1u);
    EXPECT_EQ(RC::frameLength(-16000), 1u);
    EXPECT_EQ(RC::frameLength(std::numeric_limits<double>::quiet_NaN()), 1u);
}

TEST(RecordingConditioning, TrimKeepsSpeechWithMargins)
{
    // 1 s of silence, 0.5 s of speech, 1 s of silence: speech spans [16000, 24000).
    const std::vector<float> speechInMiddle = join({zeros(1.0), sine(440, 0.5, 0.5f), zeros(1.0)});
    EXPECT_EQ(RC::trimSilence(speechInMiddle, rate), slice(speechInMiddle, 16000 - 4800, 24000 + 2400));

    // Speech from the first frame: the start is kept (the front margin is clamped to 0).
    const std::vector<float> speechFirst = join({sine(440, 0.5, 0.5f), zeros(1.0)});
    EXPECT_EQ(RC::trimSilence(speechFirst, rate), slice(speechFirst, 0, 8000 + 2400));

    // Speech only in the last, partial frame: the end is kept.
    const std::vector<float> speechLast = join({zeros(1.0), constant(100, 0.5f)});
    EXPECT_EQ(RC::trimSilence(speechLast, rate), slice(speechLast, 16000 - 4800, speechLast.size()));
}

TEST(RecordingConditioning, TrimLeavesRecordingsWithoutClearSpeechAlone)
{
    std::vector<float> click = zeros(2.0);
    click[12345] = 0.1f;  // frame loudness 0.0056, below the 0.008 floor
    std::vector<float> atThreshold = join({zeros(0.5), framesOf({0.02f}), zeros(0.5)});
    atThreshold[100] = 0.5f;  // peak 0.5: threshold 0.02, which the middle frame only equals
    const struct {
        const char* name;
        std::vector<float> samples;
    } cases[] = {
        {"empty", {}},
        {"quiet: peak 0.02", join({zeros(1.0), sine(440, 0.5, 0.02f), zeros(1.0)})},
        {"isolated click", click},
        {"speech throughout", sine(440, 1.0, 0.5f)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RC::trimSilence(c.samples, rate), c.samples) << c.name;

    // A frame exactly at the threshold is not speech: only the click's frame counts.
    const std::vector<float> trimmed = RC::trimSilence(atThreshold, rate);
    EXPECT_EQ(trimmed.size(), 320u + 2400u);
}

TEST(RecordingConditioning, CompressShortensEveryLongPauseFromItsStart)
{
    const std::vector<float> word = sine(440, 0.3, 0.5f);  // 4800 samples, whole frames
    const struct {
        const char* name;
        std::vector<float> samples;
        std::vector<float> expected;
    } cases[] = {
        {"2 s gap between words", join({word, zeros(2.0), word}), join({word, zeros(0.35), word})},
        {"0.2 s gap kept whole", join({word, zeros(0.2), word}), join({word, zeros(0.2), word})},
        {"leading and trailing silence", join({zeros(1.0), word, zeros(1.0)}), join({zeros(0.35), word, zeros(0.35)})},
        {"quiet recording untouched", join({zeros(2.0), sine(440, 0.3, 0.02f)}), join({zeros(2.0), sine(440, 0.3, 0.02f)})},
        {"empty", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RC::compressSilence(c.samples, rate, 0.35), c.expected) << c.name;

    // The cut is taken from the start of the gap: 5600 samples = 17 whole frames + half of the next.
    std::vector<float> marked = join({word, zeros(2.0), word});
    for (std::size_t i = 4800; i < 4800 + 32000; ++i)
        marked[i] = 0.001f * float((i - 4800) % 7);
    const std::vector<float> out = RC::compressSilence(marked, rate, 0.35);
    ASSERT_EQ(out.size(), 4800u + 5600u + 4800u);
    EXPECT_EQ(slice(out, 4800, 4800 + 5600), slice(marked, 4800, 4800 + 5600));
}

TEST(RecordingConditioning, HighPassRemovesRumbleAndKeepsSpeech)
{
    EXPECT_NEAR(gainAt(1000), 1.0f, 0.01f);
    EXPECT_NEAR(gainAt(75), 0.7071f, 0.01f);  // Butterworth: -3 dB at the cutoff
    EXPECT_NEAR(gainAt(20), 0.071f, 0.01f);   // second order: (20/75)^2 below the cutoff

    // A constant input decays toward 0; the filter starts at rest.
    const std::vector<float> dc = constant(16000, 0.5f);
    const std::vector<float> out = RC::highPassed(dc, rate, 75.0f);
    ASSERT_EQ(out.size(), dc.size());
    EXPECT_GT(out[0], 0.4f);
    EXPECT_LT(std::fabs(out.back()), 1e-4f);
}

TEST(RecordingConditioning, HighPassLeavesWhatItCannotFilter)
{
    const struct {
        std::vector<float> samples;
        double sampleRate;
    } cases[] = {{{0.5f}, rate}, {{0.5f, -0.5f}, rate}, {{0.1f, 0.2f, 0.3f}, 0}, {{0.1f, 0.2f, 0.3f}, -8000}};
    for (const auto& c : cases)
        EXPECT_EQ(RC::highPassed(c.samples, c.sampleRate, 75.0f), c.samples);
}

TEST(RecordingConditioning, SoftLimitBendsPeaksOntoTheCeiling)
{
    const std::vector<float> out = RC::softLimit({0.1f, -0.9f, 0.25f, 0.5f, -0.25f}, 0.25f, 0.5f);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_FLOAT_EQ(out[0], 0.1f);
    EXPECT_FLOAT_EQ(out[1], -0.5f);  // the peak lands on the ceiling with its sign
    EXPECT_FLOAT_EQ(out[2], 0.25f);  // at the threshold: kept
    EXPECT_FLOAT_EQ(out[3], 0.25f * std::sqrt(0.25f / 0.65f) + 0.25f);
    EXPECT_FLOAT_EQ(out[4], -0.25f);

    const std::vector<float> gentle = {0.1f, -0.25f, 0.2f};
    EXPECT_EQ(RC::softLimit(gentle, 0.25f, 0.5f), gentle);
    EXPECT_TRUE(RC::softLimit({}, 0.25f, 0.5f).empty());
}

TEST(RecordingConditioning, NormalizeGainOnlyAmplifiesWithinLimits)
{
    const struct {
        const char* name;
        float peak;
        float expectedGain;
    } cases[] = {
        {"already near target (gain 1.0145)", 0.69f, 1.0f},
        {"quiet: capped at 12, not 70", 0.01f, 12.0f},
        {"near-digital silence", 0.0004f, 1.0f},
        {"half the target", 0.35f, 2.0f},
        {"louder than the target: never attenuated", 0.9f, 1.0f},
    };
    for (const auto& c : cases) {
        const std::vector<float> in = {c.peak, -c.peak / 2, 0.0f};
        const std::vector<float> out = RC::normalizeGain(in, 0.7f, 12.0f);
        ASSERT_EQ(out.size(), in.size()) << c.name;
        EXPECT_FLOAT_EQ(out[0], c.peak * c.expectedGain) << c.name;
        EXPECT_FLOAT_EQ(out[1], -c.peak / 2 * c.expectedGain) << c.name;
    }
    EXPECT_TRUE(RC::normalizeGain({}, 0.7f, 12.0f).empty());
}

TEST(RecordingConditioning, ConditionLevelsLoudAndQuietSpeech)
{
    // Loud speech is limited (filtered peak above 0.6) and then raised to the 0.7 target.
    const std::vector<float> loud = sine(1000, 1.0, 0.95f);
    const std::vector<float> loudOut = RC::condition(loud, rate);
    ASSERT_EQ(loudOut.size(), loud.size());
    EXPECT_NEAR(RC::peak(loudOut), 0.7f, 0.001f);

    // Quiet speech is raised by the largest gain.
    const std::vector<float> quiet = sine(1000, 1.0, 0.01f);
    const std::vector<float> quietOut = RC::condition(quiet, rate);
    EXPECT_NEAR(RC::peak(quietOut.data() + 8000, 8000), 0.12f, 0.002f);  // steady part

    // A filtered peak at or below 0.6 is not limited: the shape is kept, only scaled.
    const std::vector<float> moderate = sine(1000, 1.0, 0.5f);
    const std::vector<float> moderateOut = RC::condition(moderate, rate);
    const std::vector<float> filtered = RC::highPassed(moderate, rate, 75.0f);
    const float gain = 0.7f / RC::peak(filtered);
    for (std::size_t i = 8000; i < 8100; ++i)
        EXPECT_NEAR(moderateOut[i], filtered[i] * gain, 1e-6f);

    EXPECT_TRUE(RC::condition({}, rate).empty());
}

TEST(RecordingConditioning, EveryFunctionSurvivesNonFiniteSamples)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> bad = join({zeros(0.5), sine(440, 0.5, 0.5f), zeros(0.5)});
    bad[100] = nan;
    bad[9000] = inf;
    bad[9001] = -inf;
    bad[20000] = nan;

    // No crash, and the lengths keep their promises.
    const RC::InputLevels levels = RC::levels(bad, rate);
    EXPECT_TRUE(std::isfinite(levels.noise));
    EXPECT_LE(RC::trimSilence(bad, rate).size(), bad.size());
    EXPECT_LE(RC::compressSilence(bad, rate, 0.35).size(), bad.size());
    EXPECT_EQ(RC::highPassed(bad, rate, 75.0f).size(), bad.size());
    EXPECT_EQ(RC::softLimit(bad, 0.25f, 0.5f).size(), bad.size());
    EXPECT_EQ(RC::normalizeGain(bad, 0.7f, 12.0f).size(), bad.size());
    EXPECT_EQ(RC::condition(bad, rate).size(), bad.size());
    EXPECT_EQ(RC::peak(std::vector<float>{nan, 0.25f, nan}), 0.25f);
}
