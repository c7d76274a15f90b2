/*
 * Unit tests for the pure loader and brand rules. They cover how the stored overlay animation
 * choice is read back and how a clock time becomes a 0-to-1 phase that drives pulse, wave, dot,
 * orbit and spinner values. They also cover how an input level maps to equalizer bars and waveform
 * rings, and the logo and button geometry. Each test feeds fixed inputs and checks hand-worked
 * numbers, and reduced motion is expected to freeze every loader at one fixed pose.
 */
#include "core/UserDefaults.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/LoadingAnimation.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
using namespace LoaderRules;

// Matching is exact: "Wave" with a capital, an empty string, a non-string value and an absent key
// all fall back to wave.
TEST(LoadingAnimation, SelectionIsExactAndDefaultsToWave)
{
    QTemporaryDir dir;
    // A fresh temporary directory gives each run an empty defaults file.
    UserDefaults defaults(dir.filePath(QStringLiteral("d.json")));
    const struct {
        QJsonValue stored;
        LoadingAnimation expected;
    } cases[] = {
        {QJsonValue(), LoadingAnimation::wave},
        {QJsonValue(QStringLiteral("")), LoadingAnimation::wave},
        {QJsonValue(QStringLiteral("Wave")), LoadingAnimation::wave},
        {QJsonValue(QStringLiteral("arc")), LoadingAnimation::arc},
        {QJsonValue(QStringLiteral("card")), LoadingAnimation::card},
        {QJsonValue(true), LoadingAnimation::wave},
    };
    for (const auto& c : cases) {
        // Removing the key first keeps the previous case's value from leaking into the next one,
        // and an undefined stored value then stands for a missing key.
        defaults.remove(QStringLiteral("overlayLoadingAnimation"));
        if (!c.stored.isUndefined())
            defaults.setValue(QStringLiteral("overlayLoadingAnimation"), c.stored);
        EXPECT_EQ(LoadingAnimations::selected(defaults), c.expected);
    }
    QStringList labels;
    for (LoadingAnimation a : LoadingAnimations::allCases())
        labels << LoadingAnimations::label(a);
    // The labels come out in the order allCases() yields the animations.
    EXPECT_EQ(labels, (QStringList{"Orbit", "Dots", "Arc", "Pulse", "Wave", "Card only"}));
}

TEST(LoaderRules, ReducedMotionFixesEveryLoader)
{
    // With reduced motion the clock time is ignored and the phase is fixed at 0.5, the middle of a
    // cycle.
    const double p = phase(1234.5, pulsePeriod, true);
    EXPECT_DOUBLE_EQ(p, 0.5);
    const Pulse pu = pulse(p);
    // These values fit linear blends between the cycle ends checked in the next test: scale 0.55 +
    // 0.45 × 0.5 = 0.775, opacity 1 − 0.55 × 0.5 = 0.725.
    EXPECT_NEAR(pu.scale, 0.775, 1e-9);
    EXPECT_NEAR(pu.opacity, 0.725, 1e-9);
    const auto wave = waveBarHeights(phase(99, wavePeriod, true));
    const double expectedWave[] = {0.85, 0.764, 0.575, 0.386};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(wave[static_cast<size_t>(i)], expectedWave[i], 1e-3) << i;
    const auto ds = dots(phase(7, dotsPeriod, true));
    const double expectedDots[] = {1.0, 0.832, 0.519};
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(ds[static_cast<size_t>(i)].opacity, expectedDots[i], 1e-3) << i;
    // At 5.3 s the orbit and spinner would have turned, but reduced motion holds both at zero
    // degrees.
    EXPECT_EQ(orbitAngle(5.3, true), 0);
    EXPECT_EQ(spinnerAngle(5.3, true), 0);
}

TEST(LoaderRules, PhaseRisesAndFallsOncePerPeriodFromTheClock)
{
    // Start of a cycle: smallest and most opaque; half-way: largest and faintest.
    const Pulse start = pulse(phase(2.2 * 1000, pulsePeriod, false));
    EXPECT_NEAR(start.scale, 0.55, 1e-9);
    EXPECT_NEAR(start.opacity, 1.0, 1e-9);
    // Adding 1.1 s lands half-way through the cycle, where the phase peaks at 1.
    const Pulse half = pulse(phase(2.2 * 1000 + 1.1, pulsePeriod, false));
    EXPECT_NEAR(half.scale, 1.0, 1e-9);
    EXPECT_NEAR(half.opacity, 0.45, 1e-9);
    // Each case sits a quarter or three quarters into a cycle: 0.55 / 2.2 = 0.25 and 2.25 / 3.0 =
    // 0.75 both give 0.5, so the phase rises and falls symmetrically, and the negative time −0.55
    // gives the same value.
    const struct {
        double t, period, expected;
    } cases[] = {{0.55, 2.2, 0.5}, {0.75, 3.0, 0.5}, {2.25, 3.0, 0.5}, {-0.55, 2.2, 0.5}};
    for (const auto& c : cases)
        EXPECT_NEAR(phase(c.t, c.period, false), c.expected, 1e-9) << c.t;
    // Both 0.5 s and 2.5 s give 90°, so the orbit angle wraps after 2 s.
    EXPECT_NEAR(orbitAngle(0.5, false), 90, 1e-9);
    EXPECT_NEAR(orbitAngle(2.5, false), 90, 1e-9);
    EXPECT_NEAR(spinnerAngle(1.2, false), 180, 1e-9);
}

TEST(LoaderRules, LevelCurveAndEqualizerBars)
{
    // Zero and negative levels both read as silence.
    EXPECT_EQ(displayLevel(0), 0);
    EXPECT_EQ(displayLevel(-1), 0);
    // A raw level of 1/14 already reaches full scale and 0.5 stays clamped at 1; below that the
    // scaled level is raised to the 1.3 power, so half of 1/14 gives 0.5^1.3.
    EXPECT_DOUBLE_EQ(displayLevel(1.0f / 14.0f), 1.0);
    EXPECT_DOUBLE_EQ(displayLevel(0.5f), 1.0);
    EXPECT_NEAR(displayLevel(0.5f / 14.0f), std::pow(0.5, 1.3), 1e-6);

    // At height 24 with no level, width and spacing scale with the height (2.16 = 0.09 × 24, 1.44
    // = 0.06 × 24), and every bar sits at 3.36 = 0.14 × 24.
    const BarLayout quiet = equalizerBars(0, cardBarMultipliers(), 24);
    EXPECT_NEAR(quiet.width, 2.16, 1e-9);
    EXPECT_NEAR(quiet.spacing, 1.44, 1e-9);
    ASSERT_EQ(quiet.heights.size(), 5);
    for (double h : quiet.heights)
        EXPECT_NEAR(h, 3.36, 1e-9);
    // The level 0.08 is above 1/14, where displayLevel reaches 1, yet the five heights differ, so
    // each bar carries its own multiplier.
    const BarLayout loud = equalizerBars(0.08f, cardBarMultipliers(), 24);
    const double expected[] = {11.28, 17.76, 14.16, 16.32, 12.0};
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(loud.heights[i], expected[i], 1e-9) << i;
}

TEST(LoaderRules, WaveformRingsFollowTheLevelOnlyWhileAnimating)
{
    // When not animating, the level is ignored: even a full level leaves every ring invisible at
    // its resting scale of 0.95.
    const auto still = waveformRings(1.0, false);
    for (const Ring& r : still) {
        EXPECT_EQ(r.opacity, 0);
        EXPECT_DOUBLE_EQ(r.scale, 0.95);
    }
    const auto live = waveformRings(0.5, true);
    EXPECT_NEAR(live[0].opacity, 0.45, 1e-9);
    EXPECT_NEAR(live[2].opacity, 0.21, 1e-9);
    // The middle ring grows with the level: 0.95 + 1.8 × 0.5 = 1.85.
    EXPECT_NEAR(live[1].scale, 0.95 + 1.8 * 0.5, 1e-9);
}

TEST(BrandMarks, LogoAndButtonGeometry)
{
    // At size 30 the corner radius, shadow radius and shadow offset are 0.226, 0.12 and 0.06 of
    // the size.
    const KivMarkGeometry g = kivMarkGeometry(30);
    EXPECT_NEAR(g.cornerRadius, 6.78, 1e-9);
    EXPECT_NEAR(g.strokeWidth, 2.285, 1e-3);
    EXPECT_NEAR(g.shadowRadius, 3.6, 1e-9);
    EXPECT_NEAR(g.shadowOffsetY, 1.8, 1e-9);
    // The letter stays inside its square at any size.
    const QRectF bounds = kShape(64).boundingRect();
    EXPECT_TRUE(QRectF(0, 0, 64, 64).contains(bounds));

    // With the first flag off, the opacity is 0.35 whatever the second flag says.
    EXPECT_EQ(brandButtonOpacity(false, false), 0.35);
    EXPECT_EQ(brandButtonOpacity(false, true), 0.35);
    EXPECT_EQ(brandButtonOpacity(true, true), 0.7);
    EXPECT_EQ(brandButtonOpacity(true, false), 1.0);
    const BrandButtonMetrics regular = brandButtonMetrics(false);
    const BrandButtonMetrics compact = brandButtonMetrics(true);
    // The compact variant uses smaller padding and corners.
    EXPECT_EQ(regular.horizontalPadding, 24);
    EXPECT_EQ(regular.verticalPadding, 12);
    EXPECT_EQ(regular.cornerRadius, 10);
    EXPECT_EQ(compact.horizontalPadding, 16);
    EXPECT_EQ(compact.verticalPadding, 8);
    EXPECT_EQ(compact.cornerRadius, 8);
    EXPECT_EQ(compact.fontPixels, 12);
}

}  // namespace
