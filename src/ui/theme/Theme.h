#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <array>
#include <optional>

// One opaque colour in sRGB, components 0 to 1.
struct RGB {
    double r = 0;
    double g = 0;
    double b = 0;
    friend bool operator==(const RGB&, const RGB&) = default;
};

// A light/dark pair, resolved when drawing from the appearance of the window that draws it.
struct AdaptiveColor {
    RGB light;
    RGB dark;

    static AdaptiveColor adaptive(RGB light, RGB dark) { return {light, dark}; }
    RGB components(bool darkAppearance) const { return darkAppearance ? dark : light; }
    QColor resolve(bool darkAppearance, double opacity = 1.0) const;
};

enum class ThemeID { kiv, ocean, forest, grape, graphite };

namespace ThemeIDs {
const QList<ThemeID>& allCases();
QString rawValue(ThemeID id);
// Exact, case-sensitive.
std::optional<ThemeID> fromRawValue(const QString& raw);
int index(ThemeID id);
}  // namespace ThemeIDs

// The colours every view draws with. Equal when the identities are equal.
struct Theme {
    ThemeID id = ThemeID::kiv;
    QString name;
    AdaptiveColor accent;
    AdaptiveColor accentSoft;
    AdaptiveColor textPrimary;
    AdaptiveColor textSecondary;
    AdaptiveColor success;
    AdaptiveColor warning;
    AdaptiveColor danger;

    AdaptiveColor border() const;
    AdaptiveColor surfaceMuted() const;
    std::array<AdaptiveColor, 3> gradientStops() const;
    // The fill of the dictation card, the learned-words popover and the onboarding window.
    AdaptiveColor cardSurface() const;

    static Theme theme(ThemeID id);

    friend bool operator==(const Theme& a, const Theme& b) { return a.id == b.id; }
};
