/*
 * Checks the colour tables each theme resolves in dark and light, how the stored theme and
 * appearance settings are read, the bundled text and symbol fonts, the painting helpers, the Kiv
 * mark widget and scroll-area accessibility. ThemeManager and Appearance both read one
 * UserDefaults file, under "selectedTheme" and "appearance", and Appearance also follows a
 * FakeDesktopAppearance whose scheme and animation setting the tests change. The blur tests
 * compare Painting::blur pixel for pixel with a box blur kept in this file, and read
 * Painting::blurCount before and after each call to tell a real blur from a cached shadow.
 */
#include "core/UserDefaults.h"
#include "FakeDesktopAppearance.h"
#include "TestSupport.h"
#include "ui/theme/Appearance.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/Symbols.h"
#include "ui/theme/Theme.h"
#include "ui/theme/ThemeManager.h"

#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QFontMetricsF>
#include <QRawFont>
#include <QSignalSpy>
#include <QTemporaryDir>
#include "ui/theme/Painting.h"
#include "ui/theme/ScrollAreaAccessibility.h"

#include <QAccessible>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace {

// Each channel is allowed a 1e-9 difference because some expected values are computed here in
// double, such as the dark border built from the dark muted surface plus an offset, and exact
// equality could fail on rounding.
void expectRGB(const RGB& actual, double r, double g, double b)
{
    EXPECT_NEAR(actual.r, r, 1e-9);
    EXPECT_NEAR(actual.g, g, 1e-9);
    EXPECT_NEAR(actual.b, b, 1e-9);
}

// components(true) is the dark appearance and components(false) the light one. RGB is compared
// with EXPECT_EQ, so every number in this table must match the theme's stored value exactly.
TEST(Theme, AccentTableInBothAppearances)
{
    struct Row {
        ThemeID id;
        RGB accentDark, accentLight, softDark, softLight;
    };
    const Row rows[] = {
        {ThemeID::kiv, {0.943, 0.435, 0.494}, {0.907, 0.336, 0.420}, {0.360, 0.200, 0.240}, {1.000, 0.809, 0.835}},
        {ThemeID::ocean, {0.400, 0.620, 1.000}, {0.200, 0.480, 0.950}, {0.180, 0.260, 0.400}, {0.820, 0.890, 1.000}},
        {ThemeID::forest, {0.360, 0.740, 0.480}, {0.200, 0.550, 0.330}, {0.150, 0.300, 0.210}, {0.820, 0.930, 0.840}},
        {ThemeID::grape, {0.670, 0.530, 0.930}, {0.510, 0.340, 0.800}, {0.270, 0.210, 0.400}, {0.900, 0.850, 0.980}},
        {ThemeID::graphite, {0.740, 0.740, 0.800}, {0.360, 0.360, 0.400}, {0.280, 0.280, 0.320}, {0.880, 0.880, 0.900}},
    };
    for (const Row& row : rows) {
        const Theme t = Theme::theme(row.id);
        EXPECT_EQ(t.accent.components(true), row.accentDark) << t.name.toStdString();
        EXPECT_EQ(t.accent.components(false), row.accentLight) << t.name.toStdString();
        EXPECT_EQ(t.accentSoft.components(true), row.softDark) << t.name.toStdString();
        EXPECT_EQ(t.accentSoft.components(false), row.softLight) << t.name.toStdString();
    }
}

TEST(Theme, SharedColoursAreTheSameInEveryThemeAndDarkOnesFollowTheirRelations)
{
    // The text, status, border and surface colours must come out the same for every theme. The
    // dark border and dark card surface are checked only by their offset from that theme's own
    // dark muted surface.
    for (ThemeID id : ThemeIDs::allCases()) {
        const Theme t = Theme::theme(id);
        expectRGB(t.textPrimary.components(true), 0.945, 0.934, 0.906);
        expectRGB(t.textPrimary.components(false), 0.167, 0.117, 0.120);
        expectRGB(t.textSecondary.components(false), 0.453, 0.363, 0.367);
        expectRGB(t.success.components(true), 0.460, 0.800, 0.580);
        expectRGB(t.warning.components(false), 0.850, 0.550, 0.160);
        expectRGB(t.danger.components(true), 1.000, 0.391, 0.404);
        expectRGB(t.border().components(false), 0.886, 0.863, 0.843);
        expectRGB(t.surfaceMuted().components(false), 0.953, 0.945, 0.925);
        expectRGB(t.cardSurface().components(false), 0.984, 0.980, 0.965);
        // Dark border = dark surfaceMuted + (0.125, 0.115, 0.115); card surface = surfaceMuted - 0.035.
        const RGB muted = t.surfaceMuted().components(true);
        // For example, a dark muted surface of (0.2, 0.2, 0.2) requires a border of (0.325, 0.315,
        // 0.315) and a card surface of (0.165, 0.165, 0.165).
        expectRGB(t.border().components(true), muted.r + 0.125, muted.g + 0.115, muted.b + 0.115);
        expectRGB(t.cardSurface().components(true), muted.r - 0.035, muted.g - 0.035, muted.b - 0.035);
        // Exactly three stops are required, so the index 2 used below is the last stop.
        EXPECT_EQ(t.gradientStops().size(), 3u);
    }
    expectRGB(Theme::theme(ThemeID::grape).gradientStops()[2].components(true), 0.792, 0.557, 0.906);
    expectRGB(Theme::theme(ThemeID::ocean).gradientStops()[0].components(false), 0.231, 0.510, 0.965);
}

// resolve(bool) builds a QColor for the requested appearance from the same Theme value, so one
// Theme serves both appearances. The forest accent matches the table above, and the light colour
// comes back fully opaque.
TEST(Theme, ResolvesPerAppearanceWithoutRebuilding)
{
    const Theme forest = Theme::theme(ThemeID::forest);
    const QColor dark = forest.accent.resolve(true);
    const QColor light = forest.accent.resolve(false);
    EXPECT_NEAR(dark.redF(), 0.36, 1e-3);
    EXPECT_NEAR(dark.greenF(), 0.74, 1e-3);
    EXPECT_NEAR(light.greenF(), 0.55, 1e-3);
    EXPECT_EQ(light.alphaF(), 1.0f);
    EXPECT_TRUE(Theme::theme(ThemeID::ocean) == Theme::theme(ThemeID::ocean));
    EXPECT_FALSE(Theme::theme(ThemeID::ocean) == Theme::theme(ThemeID::forest));
}

TEST(ThemeManager, ReadsTheStoredSelectionStrictly)
{
    QTemporaryDir dir;
    // Only the exact lowercase name of a known theme selects it. An absent value, an empty string,
    // a differently cased name such as "Ocean" or a number all fall back to kiv.
    const struct {
        QJsonValue stored;
        ThemeID expected;
    } cases[] = {
        {QJsonValue(), ThemeID::kiv},
        {QJsonValue(QStringLiteral("")), ThemeID::kiv},
        {QJsonValue(QStringLiteral("Ocean")), ThemeID::kiv},
        {QJsonValue(QStringLiteral("grape")), ThemeID::grape},
        {QJsonValue(3), ThemeID::kiv},
    };
    for (const auto& c : cases) {
        // Each case reopens the same file, so the remove call clears whatever the previous case
        // stored.
        UserDefaults defaults(dir.filePath(QStringLiteral("d.json")));
        defaults.remove(QStringLiteral("selectedTheme"));
        if (!c.stored.isUndefined())
            defaults.setValue(QStringLiteral("selectedTheme"), c.stored);
        // The spy is attached after the case's value is stored, so it counts only writes made
        // while the manager is built. Zero writes means a bad stored value is never rewritten.
        QSignalSpy writes(&defaults, &UserDefaults::changed);
        ThemeManager manager(defaults);
        EXPECT_EQ(manager.selected(), c.expected);
        EXPECT_EQ(writes.count(), 0) << "reading the selection writes nothing back";
    }
}

// setSelected stores the raw name on every call, even for kiv, which is already the default, but
// selectedChanged fires only when the selection actually changes. allThemes is also held to a
// fixed order.
TEST(ThemeManager, SettingWritesAlwaysAndNotifiesOnlyOnChange)
{
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("d.json")));
    ThemeManager manager(defaults);
    QSignalSpy changed(&manager, &ThemeManager::selectedChanged);
    manager.setSelected(ThemeID::kiv);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(defaults.stringValue(QStringLiteral("selectedTheme")), QStringLiteral("kiv"));
    manager.setSelected(ThemeID::ocean);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(defaults.stringValue(QStringLiteral("selectedTheme")), QStringLiteral("ocean"));
    QStringList names;
    for (const Theme& t : ThemeManager::allThemes())
        names << t.name;
    EXPECT_EQ(names, (QStringList{"Kiv", "Ocean", "Forest", "Grape", "Graphite"}));
}

TEST(Appearance, SettingAndDesktopDecideDarkness)
{
    using CS = DesktopAppearance::ColorScheme;
    // An explicit "dark" or "light" overrides the desktop, and "auto" follows it, with
    // noPreference counting as light. A missing setting, or an unknown one such as "Light",
    // resolves to dark even on a light desktop.
    const struct {
        std::optional<QString> setting;
        CS desktop;
        bool dark;
    } cases[] = {
        {std::nullopt, CS::light, true},
        {QStringLiteral("dark"), CS::light, true},
        {QStringLiteral("light"), CS::dark, false},
        {QStringLiteral("auto"), CS::dark, true},
        {QStringLiteral("auto"), CS::light, false},
        {QStringLiteral("auto"), CS::noPreference, false},
        {QStringLiteral("Light"), CS::light, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Appearance::resolveDark(c.setting, c.desktop), c.dark) << c.setting.value_or("<absent>").toStdString();
}

TEST(Appearance, FollowsTheDesktopInAutoAndItsAnimationSetting)
{
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("d.json")));
    defaults.setString(QStringLiteral("appearance"), QStringLiteral("auto"));
    FakeDesktopAppearance desktop;
    Appearance appearance(defaults, desktop);
    QSignalSpy changed(&appearance, &Appearance::changed);
    // With "auto" and the fake desktop as it starts, the result is light.
    EXPECT_FALSE(appearance.isDark());
    desktop.setColorScheme(DesktopAppearance::ColorScheme::dark);
    EXPECT_TRUE(appearance.isDark());
    desktop.setAnimationsEnabled(false);
    EXPECT_TRUE(appearance.reduceMotion());
    defaults.setString(QStringLiteral("appearance"), QStringLiteral("light"));
    EXPECT_FALSE(appearance.isDark());
    // One emission each for the desktop scheme, the desktop animation setting and the stored
    // appearance.
    EXPECT_EQ(changed.count(), 3);
}

// Every symbol name in this list must map to a code point that the bundled icon font, loaded at 24
// px, actually has a glyph for.
TEST(Symbols, EveryNameHasAGlyphInTheBundledFont)
{
    BrandFont::ensureLoaded();
    EXPECT_EQ(BrandFont::symbolFamily(), QStringLiteral("Material Icons"));
    const QRawFont raw = QRawFont::fromFont(BrandFont::symbol(24));
    ASSERT_TRUE(raw.isValid());
    const QStringList used{"sparkles", "arrow.right", "trash", "hourglass", "exclamationmark.triangle.fill",
        "exclamationmark.triangle", "lock.fill", "mic.slash.fill", "mic.slash", "airpods", "hand.tap.fill",
        "doc.on.clipboard", "checkmark.seal.fill", "envelope.fill", "message.fill", "person.2.fill", "note.text",
        "doc.text.fill", "tablecells.fill", "rectangle.on.rectangle.angled", "paintbrush.pointed.fill", "checklist",
        "play.rectangle.fill", "music.note", "magnifyingglass", "cart.fill", "dollarsign.circle.fill",
        "bubble.left.and.bubble.right.fill", "globe", "text.cursor"};
    for (const QString& name : used) {
        const auto cp = Symbols::codePoint(name);
        // ASSERT rather than EXPECT, because *cp is read on the next line.
        ASSERT_TRUE(cp.has_value()) << name.toStdString();
        EXPECT_TRUE(raw.supportsCharacter(static_cast<uint>(*cp))) << name.toStdString();
    }
    EXPECT_FALSE(Symbols::codePoint(QStringLiteral("no.such.symbol")).has_value());
    // An unknown name has no code point, yet glyph still returns something: the same glyph as
    // "text.cursor".
    EXPECT_EQ(Symbols::glyph(QStringLiteral("no.such.symbol")), Symbols::glyph(QStringLiteral("text.cursor")));
}

TEST(BrandFont, TextIsBundledInter)
{
    EXPECT_EQ(BrandFont::textFamily(), QStringLiteral("Inter"));
    EXPECT_EQ(BrandFont::headline().pixelSize(), 15);
    EXPECT_EQ(BrandFont::headline().weight(), QFont::DemiBold);
    EXPECT_EQ(BrandFont::caption().pixelSize(), 11);
    // QFontInfo reports the font actually matched, so this fails if Inter did not load and another
    // family stood in for it.
    EXPECT_EQ(QFontInfo(BrandFont::callout()).family(), QStringLiteral("Inter"));
}

}  // namespace

TEST(Painting, ReadableInkMovesAwayFromItsBackgroundOnlyAsFarAsNeeded)
{
    const QColor light(0xfb, 0xfa, 0xf6), dark(0x30, 0x26, 0x28);
    struct Case {
        QColor ink;
        QColor background;
        bool unchanged;
    };
    // The cases cover inks that already read on the light or dark background and inks that must be
    // darkened or lightened, so both directions are exercised.
    const Case cases[] = {
        {QColor(0x20, 0x1a, 0x1a), light, true},   // dark text on light: already reads
        {QColor(0xd9, 0x8c, 0x29), light, false},  // orange on light: darkened
        {QColor(0x8e, 0x7c, 0x7c), light, false},
        {QColor(0x70, 0x66, 0x60), dark, false},   // faint on dark: lightened
        {QColor(0xf0, 0xee, 0xea), dark, true},
    };
    for (const Case& c : cases) {
        const QColor ink = Painting::readableOn(c.ink, c.background);
        EXPECT_GE(Painting::contrastRatio(ink, c.background), 4.5) << c.ink.name().toStdString();
        EXPECT_EQ(ink == c.ink, c.unchanged) << c.ink.name().toStdString();
        // Never further than the next twentieth of the way to black or white.
        if (!c.unchanged) {
            EXPECT_LT(Painting::contrastRatio(ink, c.background), 6.0) << c.ink.name().toStdString();
        }
    }
    // A translucent ink is read as it shows, over the background.
    QColor half(Qt::black);
    half.setAlphaF(0.5f);
    EXPECT_GE(Painting::contrastRatio(Painting::readableOn(half, light), light), 4.5);
    // The largest possible ratio, (1 + 0.05) / (0 + 0.05) = 21, which pins the luminance formula
    // at its ends.
    EXPECT_NEAR(Painting::contrastRatio(Qt::white, Qt::black), 21.0, 1e-9);
}

TEST(KivMark, IsExactlyItsSizeAndCastsItsShadowOutsideItsBox)
{
    QWidget page;
    page.resize(120, 120);
    page.setAutoFillBackground(true);
    QPalette pal = page.palette();
    pal.setColor(QPalette::Window, Qt::white);
    page.setPalette(pal);
    // The mark is 30 px square, placed at (40, 40) on a 120 px white page, so its box covers
    // columns and rows 40 to 69.
    auto* mark = new KivMark(Theme::theme(ThemeID::kiv), false, 30, &page);
    mark->move(40, 40);
    EXPECT_EQ(mark->size(), QSize(30, 30));
    EXPECT_EQ(mark->sizeHint(), QSize(30, 30));
    QImage image(page.size(), QImage::Format_RGB32);
    page.render(&image);
    // The square starts at the box's own edge: its middle row is painted from the first column.
    EXPECT_NE(image.pixelColor(41, 55), QColor(Qt::white));
    // Below the box, the shadow falls on the page (offset downwards, so more below than above).
    const QColor below = image.pixelColor(55, 72);
    // Row 72 lies just below the box and row 38 just above it. Because the shadow is offset
    // downwards, the pixel below must be darker.
    const QColor above = image.pixelColor(55, 38);
    EXPECT_NE(below, QColor(Qt::white));
    EXPECT_LT(below.lightness(), above.lightness());
}

namespace {
// The blur as first written: per-pixel column access and a division per channel. The fast one
// must give exactly these pixels, so the card looks the same.
void referenceBlur(QImage& image, double radius)
{
    // The radius is halved and rounded to give the window's half-width. A radius of 5 gives r =
    // qRound(2.5) = 3 and a window of n = 7, a radius of 4 gives r = 2 and n = 5, and anything
    // under 1 gives r = 0 and no change.
    const int r = qMax(0, qRound(radius / 2.0));
    if (r == 0)
        return;
    const int w = image.width(), h = image.height();
    // One buffer as long as the longer side serves both directions. Each line is copied into it
    // first, because writing results back into the image would otherwise overwrite pixels the
    // window still has to read.
    std::vector<quint32> line(static_cast<size_t>(std::max(w, h)));
    auto pass = [&](bool horizontal) {
        const int outer = horizontal ? h : w;
        const int inner = horizontal ? w : h;
        for (int o = 0; o < outer; ++o) {
            auto px = [&](int i) -> quint32& {
                return horizontal ? reinterpret_cast<quint32*>(image.scanLine(o))[i]
                                  : reinterpret_cast<quint32*>(image.scanLine(i))[o];
            };
            for (int i = 0; i < inner; ++i)
                line[static_cast<size_t>(i)] = px(i);
            // Each sum holds one of the four 8-bit fields of the 32-bit pixel, summed separately.
            // Positions outside the line add nothing, yet the division is still by n, so edge
            // pixels are averaged as if zeros lay beyond them.
            int sum[4] = {0, 0, 0, 0};
            auto add = [&](int i, int sign) {
                if (i < 0 || i >= inner)
                    return;
                const quint32 v = line[static_cast<size_t>(i)];
                for (int c = 0; c < 4; ++c)
                    sum[c] += sign * static_cast<int>((v >> (8 * c)) & 0xff);
            };
            for (int i = -r; i <= r; ++i)
                add(i, 1);
            const int n = 2 * r + 1;
            // After pixel i is written, pixel i - r leaves the window and pixel i + r + 1 enters
            // it, so the sums always cover the window centred on the next pixel.
            for (int i = 0; i < inner; ++i) {
                quint32 v = 0;
                for (int c = 0; c < 4; ++c)
                    v |= static_cast<quint32>(std::clamp(sum[c] / n, 0, 255)) << (8 * c);
                px(i) = v;
                add(i - r, -1);
                add(i + r + 1, 1);
            }
        }
    };
    // Three box passes in each direction, a well-known approximation of a Gaussian blur.
    for (int k = 0; k < 3; ++k) {
        pass(true);
        pass(false);
    }
}
}  // namespace

// The blur must give bit-identical pixels to the reference box blur for every size and radius, and
// must add exactly one to blurCount per call.
TEST(Painting, BlurGivesTheSamePixelsAsThePlainBoxPasses)
{
    struct Case {
        QSize size;
        double radius;
    };
    // Wider and narrower than the box, a single pixel, and a card-sized image at a large radius.
    const Case cases[] = {{{1, 1}, 4}, {{3, 17}, 9}, {{17, 3}, 9}, {{40, 40}, 2}, {{64, 31}, 5}, {{420, 130}, 20}};
    // A fixed seed makes the random images the same on every run, so any failure can be
    // reproduced.
    quint32 seed = 12345;
    for (const Case& c : cases) {
        QImage image(c.size, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                seed = seed * 1664525u + 1013904223u;
                const int a = int(seed >> 24);
                // Premultiplied: no channel above alpha; many pixels fully clear, as around a card.
                const int clear = (seed >> 8) % 3 == 0;
                const int v = clear ? 0 : a;
                // Every colour channel stays at or below alpha v: red is v times a byte divided by
                // 255, green is v / 2, blue is v. This keeps each pixel valid premultiplied data.
                image.setPixel(x, y, qRgba((v * int((seed >> 4) & 0xff)) / 255, v / 2, v, v));
            }
        QImage expected = image;
        referenceBlur(expected, c.radius);
        const quint64 before = Painting::blurCount();
        Painting::blur(image, c.radius);
        EXPECT_EQ(Painting::blurCount(), before + 1);
        EXPECT_EQ(image, expected) << c.size.width() << "x" << c.size.height() << " radius " << c.radius;
    }
}

// The card starts at a fractional x, 30.25. Drawing the same shadow again must not blur it again,
// and blurCount counts only real blurs.
TEST(Painting, AShadowOfTheSameShapeAndColourIsBlurredOnce)
{
    const QPainterPath card = Painting::continuousRoundedRect(QRectF(30.25, 20, 200, 80), 20);
    const auto draw = [&](QPointF at, QColor colour) {
        QImage target(320, 180, QImage::Format_ARGB32_Premultiplied);
        target.fill(Qt::transparent);
        QPainter p(&target);
        p.translate(at);
        Painting::drawShadow(p, card, colour, 12, QPointF(0, 4));
        return target;
    };
    const QColor blue(40, 80, 200, 90);
    // Empties the shadow cache first, so the first draw must blur and give a known count.
    Painting::forgetShadows();
    const quint64 before = Painting::blurCount();
    const QImage first = draw({0, 0}, blue);
    EXPECT_EQ(draw({0, 0}, blue), first);
    EXPECT_EQ(Painting::blurCount(), before + 1) << "the same shadow drawn again is not blurred again";
    // Moved by whole pixels it is the same picture, moved.
    EXPECT_EQ(draw({5, 3}, blue).copy(5, 3, 300, 170), first.copy(0, 0, 300, 170));
    EXPECT_EQ(Painting::blurCount(), before + 1);
    // Another colour (a theme or appearance change) is blurred afresh.
    EXPECT_NE(draw({0, 0}, QColor(200, 60, 40, 90)), first);
    EXPECT_EQ(Painting::blurCount(), before + 2);
}

// An accessibility client (a screen reader, the end-to-end tests) asks for a scroll area's
// children by index; its count may be stale by then, as a scroll bar hides when a page shrinks.
TEST(ScrollAreaAccessibility, AChildAskedByAStaleIndexIsNone)
{
    ScrollAreaAccessibility::install();
    QScrollArea area;
    auto* page = new QWidget;
    page->setMinimumSize(200, 900);
    area.setWidget(page);
    area.setWidgetResizable(true);
    area.resize(240, 300);
    area.show();
    QCoreApplication::processEvents();
    // The interface comes from whatever factory install() registered, so the checks below exercise
    // that factory's handling of indexes.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&area);
    ASSERT_NE(iface, nullptr);
    ASSERT_TRUE(area.verticalScrollBar()->isVisible());
    // The child count is taken while the vertical scroll bar is showing, so it includes the bar.
    const int withBar = iface->childCount();

    // The page shrinks: its scroll bar goes, and a client still counting it asks for the last one.
    page->setMinimumSize(200, 100);
    QCoreApplication::processEvents();
    ASSERT_FALSE(area.verticalScrollBar()->isVisible());
    // The old count, an index past it and a negative index must all give null rather than a child.
    for (int index : {withBar, withBar + 5, -1})
        EXPECT_EQ(iface->child(index), nullptr) << index;
    // What it does list are real widgets.
    for (int i = 0; i < iface->childCount(); ++i) {
        ASSERT_NE(iface->child(i), nullptr);
        // Every listed child must map back to its own index through indexOfChild.
        EXPECT_EQ(iface->indexOfChild(iface->child(i)), i);
    }
}
