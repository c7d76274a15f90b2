#include "ui/onboarding/OnboardingViewParts.h"

#include "ui/theme/BrandFont.h"
#include "ui/theme/Painting.h"
#include "ui/theme/PlainLabel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace OnboardingParts {

QLabel* label(const QString& text, const QFont& font, const QColor& color, bool wrap, QWidget* parent)
{
    // Keeps its colour inside a button (sound rows, permission cards) too.
    QLabel* l = plainLabel(text, font, color, parent);
    l->setWordWrap(wrap);
    return l;
}

QColor secondary(const Theme& theme, bool dark) { return theme.textSecondary.resolve(dark); }

QColor tertiary(const Theme& theme, bool dark) { return theme.textSecondary.resolve(dark, 0.7); }

namespace {
class Rule : public QWidget {
public:
    explicit Rule(QColor color)
        : m_color(color)
    {
        setObjectName(QStringLiteral("headerRule"));
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), m_color); }

private:
    QColor m_color;
};
}  // namespace

QWidget* editorialHeader(const Theme& theme, bool dark, const QString& number, const QString& title,
                         const std::optional<QString>& subtitle)
{
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("editorialHeader"));
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    QFont numberFont = BrandFont::text(40, QFont::Bold);
    auto* numberLabel = label(number, numberFont, theme.accent.resolve(dark), false);
    numberLabel->setObjectName(QStringLiteral("headerNumber"));
    auto* titleLabel = label(title, BrandFont::text(26, QFont::Bold), theme.textPrimary.resolve(dark));
    titleLabel->setObjectName(QStringLiteral("headerTitle"));
    // Baselines lined up: both hang from the top, the title lowered by the difference of ascents.
    // (An item alignment on the wrapping title would give it its preferred width, not the row's.)
    const int lower = QFontMetrics(numberFont).ascent() - QFontMetrics(titleLabel->font()).ascent();
    titleLabel->setContentsMargins(0, std::max(0, lower), 0, 0);
    row->setAlignment(Qt::AlignTop);
    row->addWidget(numberLabel);
    row->addWidget(titleLabel, 1);
    column->addLayout(row);
    column->addWidget(new Rule(theme.border().resolve(dark)));
    if (subtitle) {
        auto* line = label(*subtitle, BrandFont::text(13), theme.textSecondary.resolve(dark));
        line->setObjectName(QStringLiteral("headerSubtitle"));
        column->addWidget(line);
    }
    return header;
}

}  // namespace OnboardingParts

SymbolGlyph::SymbolGlyph(const QString& name, double pixelSize, const QColor& color, QSize box, QWidget* parent)
    : QWidget(parent)
    , m_name(name)
    , m_pixelSize(pixelSize)
    , m_color(color)
    , m_box(box)
{
    setFixedSize(box);
}

void SymbolGlyph::setSymbol(const QString& name, const QColor& color)
{
    m_name = name;
    m_color = color;
    update();
}

void SymbolGlyph::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    Painting::drawSymbol(p, QRectF(rect()), m_name, m_pixelSize, m_color);
}

RoundedBox::RoundedBox(double radius, QColor fill, QColor border, double borderWidth, QWidget* parent)
    : QWidget(parent)
    , m_radius(radius)
    , m_fill(fill)
    , m_border(border)
    , m_borderWidth(borderWidth)
{
}

void RoundedBox::setColors(QColor fill, QColor border)
{
    if (fill == m_fill && border == m_border)
        return;
    m_fill = fill;
    m_border = border;
    update();
}

void RoundedBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    p.fillPath(Painting::continuousRoundedRect(r, m_radius), m_fill);
    if (m_borderWidth > 0 && m_border.alpha() > 0) {
        // Drawn inside the edge: the stroke's centre line lies half a width in.
        const double half = m_borderWidth / 2;
        p.strokePath(Painting::continuousRoundedRect(r.adjusted(half, half, -half, -half), m_radius - half),
                     QPen(m_border, m_borderWidth));
    }
}

GrowingTextField::GrowingTextField(int minLines, int maxLines, QWidget* parent)
    : QPlainTextEdit(parent)
    , m_minLines(minLines)
    , m_maxLines(maxLines)
{
    setFrameShape(QFrame::NoFrame);
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    // Not vertically Fixed: a box layout caps a Fixed item at its size hint, measured at whatever
    // width the field had then, and cuts off the wrapped lines below it.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The layout asks heightForWidth at the width it gives the field.
    connect(document(), &QTextDocument::contentsChanged, this, [this] {
        updateScrollBar();
        updateGeometry();
    });
}

void GrowingTextField::updateScrollBar()
{
    // Only a text past the last line scrolls. A bar shown while the field was briefly narrow
    // would otherwise narrow the text, add a line and so keep itself.
    const bool scrolls = linesFor(width()) > m_maxLines;
    setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

void GrowingTextField::setPlaceholderColor(const QColor& color)
{
    QPalette pal = palette();
    pal.setColor(QPalette::PlaceholderText, color);
    setPalette(pal);
}

int GrowingTextField::linesFor(int width) const
{
    // The wrapped height of the text at a width, in lines; long texts are measured once per change.
    const QString text = toPlainText();
    if (width == m_cachedWidth && text == m_cachedText)
        return m_cachedLines;
    QTextDocument doc;
    doc.setDocumentMargin(0);
    doc.setDefaultFont(font());
    // Wrapped as the field wraps: its own break rules, and the text width its viewport leaves
    // (the frame, the viewport margins and the cursor's column come off the widget's width).
    doc.setDefaultTextOption(document()->defaultTextOption());
    doc.setPlainText(text);
    const QMargins margins = viewportMargins();
    doc.setTextWidth(std::max(1, width - 2 * frameWidth() - margins.left() - margins.right() - cursorWidth()));
    const double lineHeight = QFontMetricsF(font()).lineSpacing();
    m_cachedWidth = width;
    m_cachedText = text;
    // The document adds a little leading below the last line: round, never count it as a line.
    m_cachedLines = std::max(1, int(std::lround(doc.size().height() / lineHeight)));
    return m_cachedLines;
}

int GrowingTextField::heightForWidth(int width) const
{
    const int lines = std::clamp(linesFor(width), m_minLines, m_maxLines);
    const double lineHeight = QFontMetricsF(font()).lineSpacing();
    return int(std::ceil(lines * lineHeight)) + 2 * frameWidth() + 2;
}

QSize GrowingTextField::sizeHint() const
{
    const int w = width() > 0 ? width() : 400;
    return {w, heightForWidth(w)};
}

void GrowingTextField::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    if (event->oldSize().width() != width()) {
        updateScrollBar();
        updateGeometry();
    }
}
