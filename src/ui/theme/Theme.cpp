/*
 * Holds the colour tables for the five themes and builds a Theme value from a ThemeID by indexing
 * into them. Every table is indexed by ThemeIDs::index, the enum's underlying value, so each row
 * must follow the enum order kiv, ocean, forest, grape, graphite. Text and status colours are
 * shared by all themes, and the accents are copied into each Theme. Border, muted surface, card
 * surface and gradient stops are looked up from id on each call.
 */
#include "ui/theme/Theme.h"

#include <algorithm>

namespace {
// Shorthand so the tables read as r, g, b triples in the range 0 to 1.
constexpr RGB rgb(double r, double g, double b) { return {r, g, b}; }

// Shared by every theme: {dark, light}.
const AdaptiveColor textPrimary{rgb(0.167, 0.117, 0.120), rgb(0.945, 0.934, 0.906)};
// AdaptiveColor is aggregate-initialised light first, so the first triple is the one used in light
// appearance: textPrimary.resolve(false) gives (0.167, 0.117, 0.120), dark ink for a light window.
const AdaptiveColor textSecondary{rgb(0.453, 0.363, 0.367), rgb(0.640, 0.620, 0.567)};
const AdaptiveColor success{rgb(0.330, 0.600, 0.420), rgb(0.460, 0.800, 0.580)};
const AdaptiveColor warning{rgb(0.850, 0.550, 0.160), rgb(0.950, 0.720, 0.340)};
const AdaptiveColor danger{rgb(0.906, 0.000, 0.042), rgb(1.000, 0.391, 0.404)};

// Per-theme accents are stored dark first; Theme::theme swaps each pair into AdaptiveColor's
// light-first order.
struct Accents {
    RGB accentDark, accentLight, softDark, softLight;
};
constexpr std::array<Accents, 5> accents{{
    {rgb(0.943, 0.435, 0.494), rgb(0.907, 0.336, 0.420), rgb(0.360, 0.200, 0.240), rgb(1.000, 0.809, 0.835)},
    {rgb(0.400, 0.620, 1.000), rgb(0.200, 0.480, 0.950), rgb(0.180, 0.260, 0.400), rgb(0.820, 0.890, 1.000)},
    {rgb(0.360, 0.740, 0.480), rgb(0.200, 0.550, 0.330), rgb(0.150, 0.300, 0.210), rgb(0.820, 0.930, 0.840)},
    {rgb(0.670, 0.530, 0.930), rgb(0.510, 0.340, 0.800), rgb(0.270, 0.210, 0.400), rgb(0.900, 0.850, 0.980)},
    {rgb(0.740, 0.740, 0.800), rgb(0.360, 0.360, 0.400), rgb(0.280, 0.280, 0.320), rgb(0.880, 0.880, 0.900)},
}};

// The dark-appearance border, muted surface and card surface vary by theme, while the light values
// below are single triples shared by all five themes.
constexpr std::array<RGB, 5> borderDark{
    rgb(0.350, 0.300, 0.308), rgb(0.300, 0.308, 0.338), rgb(0.298, 0.318, 0.300), rgb(0.328, 0.300, 0.340),
    rgb(0.320, 0.310, 0.318)};
constexpr std::array<RGB, 5> surfaceMutedDark{
    rgb(0.225, 0.185, 0.193), rgb(0.175, 0.193, 0.223), rgb(0.173, 0.203, 0.185), rgb(0.203, 0.185, 0.225),
    rgb(0.195, 0.195, 0.203)};
constexpr std::array<RGB, 5> cardSurfaceDark{
    rgb(0.190, 0.150, 0.158), rgb(0.140, 0.158, 0.188), rgb(0.138, 0.168, 0.150), rgb(0.168, 0.150, 0.190),
    rgb(0.160, 0.160, 0.168)};
constexpr RGB borderLight = rgb(0.886, 0.863, 0.843);
constexpr RGB surfaceMutedLight = rgb(0.953, 0.945, 0.925);
constexpr RGB cardSurfaceLight = rgb(0.984, 0.980, 0.965);

// {dark, light} per stop.
constexpr std::array<std::array<std::array<RGB, 2>, 3>, 5> gradients{{
    {{{rgb(0.965, 0.475, 0.557), rgb(0.949, 0.384, 0.494)}, {rgb(0.953, 0.486, 0.510), rgb(0.925, 0.416, 0.431)},
        {rgb(0.969, 0.604, 0.451), rgb(0.949, 0.537, 0.369)}}},
    {{{rgb(0.412, 0.635, 1.000), rgb(0.231, 0.510, 0.965)}, {rgb(0.380, 0.580, 0.992), rgb(0.180, 0.447, 0.918)},
        {rgb(0.486, 0.769, 1.000), rgb(0.322, 0.667, 0.957)}}},
    {{{rgb(0.392, 0.769, 0.510), rgb(0.227, 0.588, 0.357)}, {rgb(0.345, 0.706, 0.463), rgb(0.180, 0.510, 0.314)},
        {rgb(0.565, 0.808, 0.435), rgb(0.439, 0.682, 0.314)}}},
    {{{rgb(0.706, 0.561, 0.953), rgb(0.553, 0.376, 0.851)}, {rgb(0.659, 0.522, 0.929), rgb(0.486, 0.325, 0.800)},
        {rgb(0.792, 0.557, 0.906), rgb(0.682, 0.388, 0.808)}}},
    {{{rgb(0.788, 0.788, 0.835), rgb(0.420, 0.420, 0.467)}, {rgb(0.722, 0.722, 0.776), rgb(0.345, 0.345, 0.388)},
        {rgb(0.851, 0.851, 0.890), rgb(0.502, 0.502, 0.541)}}},
}};
}  // namespace

QColor AdaptiveColor::resolve(bool darkAppearance, double opacity) const
{
    const RGB c = components(darkAppearance);
    return QColor::fromRgbF(static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b),
        static_cast<float>(std::clamp(opacity, 0.0, 1.0)));
}

const QList<ThemeID>& ThemeIDs::allCases()
{
    // Listed in enum order; fromRawValue walks this list, and ThemeManager::allThemes lists themes
    // in the same order.
    static const QList<ThemeID> cases{ThemeID::kiv, ThemeID::ocean, ThemeID::forest, ThemeID::grape, ThemeID::graphite};
    return cases;
}

QString ThemeIDs::rawValue(ThemeID id)
{
    switch (id) {
    case ThemeID::kiv: return QStringLiteral("kiv");
    case ThemeID::ocean: return QStringLiteral("ocean");
    case ThemeID::forest: return QStringLiteral("forest");
    case ThemeID::grape: return QStringLiteral("grape");
    case ThemeID::graphite: return QStringLiteral("graphite");
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer, which
    // falls back to kiv's string.
    return QStringLiteral("kiv");
}

std::optional<ThemeID> ThemeIDs::fromRawValue(const QString& raw)
{
    // A linear scan that compares each raw value exactly: "ocean" gives ocean, while "Ocean" gives
    // nullopt.
    for (ThemeID id : allCases())
        if (rawValue(id) == raw)
            return id;
    return std::nullopt;
}

// The enum's underlying value, 0 for kiv up to 4 for graphite. Every table in this file is indexed
// by it without a bounds check.
int ThemeIDs::index(ThemeID id) { return static_cast<int>(id); }

Theme Theme::theme(ThemeID id)
{
    static const std::array<const char*, 5> names{"Kiv", "Ocean", "Forest", "Grape", "Graphite"};
    const int i = ThemeIDs::index(id);
    // Example: grape is index 3, so it takes the fourth accents row and the name "Grape".
    const Accents& a = accents[static_cast<size_t>(i)];
    Theme t;
    t.id = id;
    t.name = QString::fromLatin1(names[static_cast<size_t>(i)]);
    // These braced pairs are light first, matching AdaptiveColor's field order.
    t.accent = {a.accentLight, a.accentDark};
    t.accentSoft = {a.softLight, a.softDark};
    t.textPrimary = ::textPrimary;
    t.textSecondary = ::textSecondary;
    t.success = ::success;
    t.warning = ::warning;
    t.danger = ::danger;
    return t;
}

// Built from id on each call rather than stored, so any copy of a Theme reports its own theme's
// dark border.
AdaptiveColor Theme::border() const { return {borderLight, borderDark[static_cast<size_t>(ThemeIDs::index(id))]}; }

AdaptiveColor Theme::surfaceMuted() const
{
    return {surfaceMutedLight, surfaceMutedDark[static_cast<size_t>(ThemeIDs::index(id))]};
}

AdaptiveColor Theme::cardSurface() const
{
    return {cardSurfaceLight, cardSurfaceDark[static_cast<size_t>(ThemeIDs::index(id))]};
}

std::array<AdaptiveColor, 3> Theme::gradientStops() const
{
    const auto& g = gradients[static_cast<size_t>(ThemeIDs::index(id))];
    // Each stop is stored dark first, so index 1 becomes the light colour and index 0 the dark
    // one.
    return {AdaptiveColor{g[0][1], g[0][0]}, AdaptiveColor{g[1][1], g[1][0]}, AdaptiveColor{g[2][1], g[2][0]}};
}
