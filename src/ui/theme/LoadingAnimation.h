#pragma once

#include <QList>
#include <QString>
#include <array>
#include <optional>

class UserDefaults;

// The processing animation the user picked ("overlayLoadingAnimation").
enum class LoadingAnimation { orbit, dots, arc, pulse, wave, card };

namespace LoadingAnimations {
const QList<LoadingAnimation>& allCases();
QString rawValue(LoadingAnimation animation);
QString label(LoadingAnimation animation);  // as the pickers show it
std::optional<LoadingAnimation> fromRawValue(const QString& raw);
// Read afresh on every call; absent or unknown gives wave.
LoadingAnimation selected(const UserDefaults& defaults);
LoadingAnimation selected();
}  // namespace LoadingAnimations

// The timing and shape rules of the loaders and level views, all in units of the view's size.
namespace LoaderRules {

double triangle(double u);   // 0 -> 1 -> 0 over u in [0, 1)
double smoothstep(double x); // x^2 (3 - 2x)
double fractionalPart(double x);
// The shared phase of the canvas loaders at clock time t (seconds since the reference date).
double phase(double t, double period, bool reduceMotion);

inline constexpr double pulsePeriod = 2.2;
inline constexpr double wavePeriod = 3.0;
inline constexpr double dotsPeriod = 2.2;
inline constexpr double orbitPeriod = 2.0;
inline constexpr double spinnerPeriod = 2.4;

struct Pulse {
    double diameter;  // fraction of size
    double scale;
    double opacity;
};
Pulse pulse(double phase);
// Heights of the four wave bars, as fractions of size.
std::array<double, 4> waveBarHeights(double phase);
struct Dot {
    double opacity;
    double scale;
};
std::array<Dot, 3> dots(double phase);
// Degrees, clockwise; 0 with reduced motion.
double orbitAngle(double t, bool reduceMotion);
double spinnerAngle(double t, bool reduceMotion);

// Milliseconds between the repaints of a moving loader: every display frame on the card; 25 a
// second in a preview of the card, a small picture in a window that stays open for long and that
// a Wayland compositor takes whole for each frame.
int frameInterval(bool preview);

// The level curve shared by the level views and the card's rim.
double displayLevel(float rawLevel);

struct BarLayout {
    double width;
    double spacing;
    QList<double> heights;
};
BarLayout equalizerBars(float rawLevel, const QList<double>& multipliers, double size);
const QList<double>& cardBarMultipliers();

struct Ring {
    double opacity;      // stroke opacity
    double scale;
};
std::array<Ring, 3> waveformRings(double level, bool isAnimating);

// Cubic ease-in-out of x in [0, 1] (clamped).
double easeInOut(double x);

// A value moving from one number to another over a span of the reference clock.
struct ClockTween {
    double from = 0;
    double to = 0;
    double start = 0;
    double duration = 0;  // 0: already at `to`
    double valueAt(double t) const;
    bool isRunningAt(double t) const { return duration > 0 && t < start + duration; }
};

// The rings' appearance and disappearance.
inline constexpr double ringsFadeDuration = 0.25;

// A symbol replacing another: the old one shrinks and fades out over the first half, then the
// new one grows back and fades in.
inline constexpr double symbolSwapDuration = 0.3;
struct SymbolSwap {
    double oldOpacity;
    double oldScale;
    double newOpacity;
    double newScale;
};
SymbolSwap symbolSwap(double progress);

}  // namespace LoaderRules
