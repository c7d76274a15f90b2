/*
 * Maps the loader choices to and from their stored strings and picker labels, reads the user's
 * choice, and holds the pure timing and shape functions the loader views paint from. Most shape
 * functions take a phase from phase(), which folds clock time into one period and eases it up and
 * back down, so each loader rises and falls smoothly once per period. With reduced motion the
 * phase holds at 0.5 and the angles at 0. Level views pass raw input through displayLevel before
 * laying out bars or rings, and ClockTween and symbolSwap give the eased values for ring fades and
 * symbol swaps.
 */
#include "ui/theme/LoadingAnimation.h"

#include "core/UserDefaults.h"

#include <algorithm>
#include <cmath>

const QList<LoadingAnimation>& LoadingAnimations::allCases()
{
    static const QList<LoadingAnimation> cases{LoadingAnimation::orbit, LoadingAnimation::dots, LoadingAnimation::arc,
        LoadingAnimation::pulse, LoadingAnimation::wave, LoadingAnimation::card};
    return cases;
}

QString LoadingAnimations::rawValue(LoadingAnimation animation)
{
    switch (animation) {
    case LoadingAnimation::orbit: return QStringLiteral("orbit");
    case LoadingAnimation::dots: return QStringLiteral("dots");
    case LoadingAnimation::arc: return QStringLiteral("arc");
    case LoadingAnimation::pulse: return QStringLiteral("pulse");
    case LoadingAnimation::wave: return QStringLiteral("wave");
    case LoadingAnimation::card: return QStringLiteral("card");
    }
    // Reached only for a value outside the enumerators; it falls back to wave, as selected() does.
    return QStringLiteral("wave");
}

QString LoadingAnimations::label(LoadingAnimation animation)
{
    switch (animation) {
    case LoadingAnimation::orbit: return QStringLiteral("Orbit");
    case LoadingAnimation::dots: return QStringLiteral("Dots");
    case LoadingAnimation::arc: return QStringLiteral("Arc");
    case LoadingAnimation::pulse: return QStringLiteral("Pulse");
    case LoadingAnimation::wave: return QStringLiteral("Wave");
    case LoadingAnimation::card: return QStringLiteral("Card only");
    }
    return QString();
}

std::optional<LoadingAnimation> LoadingAnimations::fromRawValue(const QString& raw)
{
    // Linear search through allCases using rawValue, so a case round-trips only if it is listed in
    // both.
    for (LoadingAnimation a : allCases())
        if (rawValue(a) == raw)
            return a;
    return std::nullopt;
}

LoadingAnimation LoadingAnimations::selected(const UserDefaults& defaults)
{
    // A missing key and a string that matches no case both end at wave.
    return fromRawValue(defaults.stringValue(QStringLiteral("overlayLoadingAnimation")).value_or(QString()))
        .value_or(LoadingAnimation::wave);
}

LoadingAnimation LoadingAnimations::selected() { return selected(UserDefaults::standard()); }

int LoaderRules::frameInterval(bool preview) { return preview ? 40 : 16; }

double LoaderRules::triangle(double u) { return u < 0.5 ? 2 * u : 2 * (1 - u); }

double LoaderRules::smoothstep(double x) { return x * x * (3 - 2 * x); }

double LoaderRules::fractionalPart(double x) { return x - std::floor(x); }

double LoaderRules::phase(double t, double period, bool reduceMotion)
{
    if (reduceMotion)
        return 0.5;
    // fmod keeps the sign of t, so negative times are shifted into [0, period); for example, t =
    // -0.5 with period 2 gives m = 1.5.
    double m = std::fmod(t, period);
    if (m < 0)
        m += period;
    // For example, m / period = 0.25 gives triangle 0.5 and smoothstep 0.5, and m / period = 0.5
    // gives 1.
    return smoothstep(triangle(m / period));
}

LoaderRules::Pulse LoaderRules::pulse(double p) { return {0.55, 0.55 + 0.45 * p, 1 - 0.55 * p}; }

std::array<double, 4> LoaderRules::waveBarHeights(double p)
{
    std::array<double, 4> heights{};
    for (int i = 0; i < 4; ++i) {
        // Each bar is offset by an eighth of the cycle; at p = 0 bar 0 is 0.3 and bar 1 is 0.3 +
        // 0.55 × 0.156 ≈ 0.386.
        const double h = smoothstep(triangle(fractionalPart(p + 0.125 * i)));
        heights[static_cast<size_t>(i)] = 0.3 + 0.55 * h;
    }
    return heights;
}

std::array<LoaderRules::Dot, 3> LoaderRules::dots(double p)
{
    std::array<Dot, 3> out{};
    for (int i = 0; i < 3; ++i) {
        const double h = smoothstep(triangle(fractionalPart(p + i / 6.0)));
        out[static_cast<size_t>(i)] = {0.35 + 0.65 * h, 0.72 + 0.28 * h};
    }
    return out;
}

namespace {
double turn(double t, double period)
{
    double m = std::fmod(t, period);
    if (m < 0)
        m += period;
    return 360.0 * (m / period);
}
}  // namespace

double LoaderRules::orbitAngle(double t, bool reduceMotion) { return reduceMotion ? 0 : turn(t, orbitPeriod); }

double LoaderRules::spinnerAngle(double t, bool reduceMotion) { return reduceMotion ? 0 : turn(t, spinnerPeriod); }

double LoaderRules::displayLevel(float rawLevel)
{
    // The factor 14 saturates any raw level from about 0.071 upward, and the exponent damps lower
    // ones; for example, raw 0.05 gives 0.7, which becomes about 0.63.
    const double x = std::clamp(static_cast<double>(rawLevel) * 14.0, 0.0, 1.0);
    return std::pow(x, 1.3);
}

LoaderRules::BarLayout LoaderRules::equalizerBars(float rawLevel, const QList<double>& multipliers, double size)
{
    const double level = displayLevel(rawLevel);
    BarLayout layout{0.09 * size, 0.06 * size, {}};
    for (double m : multipliers)
        layout.heights.append(std::max(0.14 * size, m * level * 0.6 * size + 0.14 * size));
    return layout;
}

const QList<double>& LoaderRules::cardBarMultipliers()
{
    static const QList<double> multipliers{0.55, 1.0, 0.75, 0.9, 0.6};
    return multipliers;
}

std::array<LoaderRules::Ring, 3> LoaderRules::waveformRings(double level, bool isAnimating)
{
    std::array<Ring, 3> rings{};
    for (int i = 0; i < 3; ++i) {
        // Outer rings are fainter (0.45, 0.33, 0.21) and grow faster with level; when not
        // animating, all three are invisible at scale 0.95.
        const double opacity = isAnimating ? 0.45 - 0.12 * i : 0.0;
        const double scale = isAnimating ? 0.95 + (1 + 0.8 * i) * level : 0.95;
        rings[static_cast<size_t>(i)] = {opacity, scale};
    }
    return rings;
}

double LoaderRules::easeInOut(double x)
{
    x = std::clamp(x, 0.0, 1.0);
    // Both branches give 0.5 at x = 0.5, so the curve is continuous.
    return x < 0.5 ? 4 * x * x * x : 1 - std::pow(-2 * x + 2, 3) / 2;
}

double LoaderRules::ClockTween::valueAt(double t) const
{
    if (duration <= 0 || t >= start + duration)
        return to;
    if (t <= start)
        return from;
    return from + (to - from) * easeInOut((t - start) / duration);
}

LoaderRules::SymbolSwap LoaderRules::symbolSwap(double progress)
{
    const double p = std::clamp(progress, 0.0, 1.0);
    // At progress 0.25, e = easeInOut(0.5) = 0.5, so the old symbol is at opacity 0.5 and scale
    // 0.8 and the new one is still hidden.
    if (p >= 1)
        return {0, 0.6, 1, 1};
    if (p < 0.5) {
        const double e = easeInOut(p / 0.5);
        return {1 - e, 1 - 0.4 * e, 0, 0.6};
    }
    const double e = easeInOut((p - 0.5) / 0.5);
    return {0, 0.6, e, 0.6 + 0.4 * e};
}
