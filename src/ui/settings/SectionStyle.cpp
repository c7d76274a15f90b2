/*
 * Supplies the shared look of the settings sections: a palette resolved from the theme for light
 * or dark, a scroll bar style sheet, and the text fonts. It also provides text helpers that cut
 * long strings only at character-cluster boundaries, and two painted container widgets. The
 * palette is resolved once and handed to widgets, which copy the colours they need, so a new
 * appearance means building them again with a new palette. SectionEmptyState lays out its labels
 * and paints its symbol in the gap it leaves above the title.
 */
#include "ui/settings/SectionStyle.h"
#include "ui/theme/PlainLabel.h"

#include "ui/theme/BrandFont.h"
#include "ui/theme/Painting.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QHBoxLayout>
#include <QVBoxLayout>

// Each colour is resolved once for the given appearance. Tertiary and quaternary pass resolve an
// extra factor, 0.72 and 0.08.
SectionPalette SectionPalette::from(const Theme& theme, bool dark)
{
    SectionPalette p;
    p.primary = theme.textPrimary.resolve(dark);
    p.secondary = theme.textSecondary.resolve(dark);
    p.tertiary = theme.textSecondary.resolve(dark, 0.72);
    p.quaternary = theme.textPrimary.resolve(dark, 0.08);
    p.accent = theme.accent.resolve(dark);
    p.success = theme.success.resolve(dark);
    p.warning = theme.warning.resolve(dark);
    p.danger = theme.danger.resolve(dark);
    p.groupFill = theme.surfaceMuted().resolve(dark);
    p.separator = theme.border().resolve(dark);
    return p;
}

// The selector scopes only the first rule. The scroll bar rules carry no selector, so they reach
// the vertical scroll bars under whatever widget receives the sheet. The handle is the secondary
// colour at 45% alpha, written as #AARRGGBB so the sheet keeps the transparency.
QString SectionStyle::scrollStyle(const QString& selector, const SectionPalette& palette)
{
    QColor handle = palette.secondary;
    handle.setAlphaF(0.45f);
    // Zero-height add-line and sub-line rules remove the arrow buttons, and the page areas get no
    // background.
    return selector + QStringLiteral(" { background: transparent; }"
                                     "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 0 2px 0; }"
                                     "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 28px;"
                                     " margin: 0 1px 0 1px; }"
                                     "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                                     "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
                          .arg(handle.name(QColor::HexArgb));
}

namespace SectionFonts {
// Every section font comes from BrandFont::text at the pixel size listed in the header. body and
// caption2 take a weight; the others fix their own.
QFont body(QFont::Weight weight) { return BrandFont::text(13, weight); }
QFont callout() { return BrandFont::text(12); }
QFont subheadline() { return BrandFont::text(12, QFont::Medium); }
QFont caption() { return BrandFont::text(11); }
QFont caption2(QFont::Weight weight) { return BrandFont::text(10, weight); }
QFont sectionHeader() { return BrandFont::text(12, QFont::DemiBold); }
}  // namespace SectionFonts

namespace SectionText {
// Example: maxChars 3 on "ab" followed by an emoji of two UTF-16 units. Position 3 falls inside
// the emoji, so the cut moves back to 2 and the result is "ab".
QString displayPrefix(const QString& text, int maxChars)
{
    if (text.size() <= maxChars)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(maxChars);
    // toPreviousBoundary gives -1 when there is none, and the check below treats that like 0.
    qsizetype cut = finder.isAtBoundary() ? maxChars : finder.toPreviousBoundary();
    if (cut <= 0) {
        // The first cluster alone is longer: keep it whole.
        finder.toStart();
        // In this case the result can be longer than maxChars, because a single cluster is.
        cut = finder.toNextBoundary();
    }
    // The maxChars fallback applies only when no boundary was found at all.
    return text.left(cut > 0 ? cut : maxChars);
}

// Example: a 10,000-unit text is cut to its first 600 units plus "…". Newlines become spaces so it
// stays on one line, and only then is it elided to width, which may cut further and add its own
// ellipsis.
QString elided(const QString& text, const QFont& font, double width)
{
    // No line is wider than a few hundred characters: shaping more is wasted work.
    constexpr int looked = 600;
    QString shown = displayPrefix(text, looked);
    if (shown.size() < text.size())
        shown += QChar(0x2026);
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QFontMetricsF(font).elidedText(shown, Qt::ElideRight, width);
}

// Sets the colour for the WindowText, Text and ButtonText roles in every colour group, so labels,
// text fields and buttons all pick it up. Other palette roles keep their colours.
void setColor(QWidget* widget, const QColor& color)
{
    QPalette pal = widget->palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    pal.setColor(QPalette::ButtonText, color);
    widget->setPalette(pal);
}

// Wraps the global plainLabel and then also sets the label's palette roles through setColor.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    QLabel* label = ::plainLabel(text, font, color, parent);
    setColor(label, color);
    return label;
}
}  // namespace SectionText

// From top to bottom: stretch, symbol space, title, description, stretch. The equal stretches
// centre the whole block vertically.
SectionEmptyState::SectionEmptyState(const QString& title, const QString& symbol, const QString& description,
    const SectionPalette& palette, QWidget* parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_symbolColor(palette.secondary)
{
    setObjectName(QStringLiteral("emptyState"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 0, 40, 0);
    layout->setSpacing(8);
    layout->addStretch(1);
    // Room for the symbol, painted above the title.
    layout->addSpacing(52);
    auto* titleLabel = SectionText::plainLabel(title, BrandFont::text(17, QFont::DemiBold), palette.primary, this);
    titleLabel->setObjectName(QStringLiteral("emptyStateTitle"));
    titleLabel->setAlignment(Qt::AlignHCenter);
    layout->addWidget(titleLabel);
    auto* descriptionLabel = SectionText::plainLabel(description, SectionFonts::body(), palette.secondary, this);
    descriptionLabel->setObjectName(QStringLiteral("emptyStateDescription"));
    descriptionLabel->setAlignment(Qt::AlignHCenter);
    descriptionLabel->setWordWrap(true);
    descriptionLabel->setMaximumWidth(420);
    // Centred by stretches rather than by alignment, so the wrapped text gets the height of all
    // its lines.
    auto* centred = new QHBoxLayout;
    centred->addStretch(1);
    // Stretch factors 1:10:1 give the label most of the row, and its maximum width caps it at 420.
    centred->addWidget(descriptionLabel, 10);
    centred->addStretch(1);
    layout->addLayout(centred);
    layout->addStretch(1);
    // The symbol name is also kept as a dynamic property, readable from outside the widget.
    setProperty("symbol", symbol);
}

// Places the symbol by the title's laid-out position: a band 42 high that ends 10 above the title.
// For example, a title at y=120 gives a band from 68 to 110, with the symbol drawn at 40 px.
// Without the title child, the band ends at mid-height.
void SectionEmptyState::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto* title = findChild<QLabel*>(QStringLiteral("emptyStateTitle"));
    const double bottom = title ? title->geometry().top() - 10 : height() / 2.0;
    Painting::drawSymbol(p, QRectF(0, bottom - 42, width(), 42), m_symbol, 40, m_symbolColor);
}

SectionGroup::SectionGroup(const QColor& fill, QWidget* parent)
    : QWidget(parent)
    , m_fill(fill)
{
}

// Fills the whole widget with a rounded shape of the class's radius and no outline, and the
// children are drawn over it.
void SectionGroup::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(Painting::continuousRoundedRect(QRectF(rect()), radius), m_fill);
}
