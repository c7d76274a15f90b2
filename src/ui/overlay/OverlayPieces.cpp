/*
 * Provides the small painted widgets used on overlay cards: single-line text that shrinks or
 * elides, wrapping text, symbols, chips, notes, a read-only transcript box, a countdown bar, an
 * Esc hint and an animated "learned" chip. fitOneLine() decides how single-line text fits, and
 * scaled() applies that decision for both TextLine and NoteLabel. Colours are resolved from the
 * Theme and the dark flag when each widget is built. Most of these widgets let mouse events pass
 * through to the card beneath; the transcript's text edit and LearnedChip receive them.
 */
#include "ui/overlay/OverlayPieces.h"

#include "core/ReferenceClock.h"
#include "ui/overlay/OverlayRules.h"
#include "ui/theme/LoadingAnimation.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/Painting.h"
#include "ui/theme/PopupAccessibility.h"

#include <QAbstractTextDocumentLayout>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>

TextFit fitOneLine(double naturalWidth, double availableWidth, double minScale)
{
    // Text that already fits, or that has no positive width, stays at full size; this also avoids
    // dividing by zero.
    if (naturalWidth <= availableWidth || naturalWidth <= 0)
        return {1.0, false};
    const double scale = availableWidth / naturalWidth;
    // With minScale 0.8, for example: natural 200 in 180 scales to 0.9 with no eliding, while
    // natural 200 in 150 would need 0.75, so it gets 0.8 and is elided.
    if (scale >= minScale)
        return {scale, false};
    return {minScale, true};
}

QFont CardFonts::body() { return BrandFont::text(13); }
QFont CardFonts::subheadline() { return BrandFont::text(12, QFont::Medium); }
QFont CardFonts::headlineStyle() { return BrandFont::text(13, QFont::DemiBold); }
QFont CardFonts::caption() { return BrandFont::text(11); }
QFont CardFonts::caption2() { return BrandFont::text(10); }
QFont CardFonts::label() { return BrandFont::text(10, QFont::DemiBold); }

namespace {
// Scales the font's pixel size, rounding and never going below 1. For example, 13 px × 0.75 =
// 9.75, which rounds to 10.
QFont scaled(QFont font, double scale)
{
    font.setPixelSize(qMax(1, qRound(font.pixelSize() * scale)));
    return font;
}
}  // namespace

TextLine::TextLine(const QString& text, const QFont& font, const QColor& color, Wrap wrap, Qt::Alignment alignment,
    QWidget* parent)
    : QWidget(parent)
    , m_text(text)
    , m_font(font)
    , m_color(color)
    , m_wrap(wrap)
    , m_alignment(alignment)
{
    setObjectName(QStringLiteral("text"));
    PopupAccessibility::readAsText(this);
    // The accessible name is always the full text, even when the drawn text is scaled or elided.
    setAccessibleName(text);
    // A wrapping label must not be Fixed vertically: a layout caps a Fixed item at its size
    // hint, which is measured at the ideal one-line width and so holds too few lines.
    QSizePolicy policy(QSizePolicy::Preferred, wrap == Wrap::wrapping ? QSizePolicy::Preferred : QSizePolicy::Fixed);
    policy.setHeightForWidth(wrap == Wrap::wrapping);
    setSizePolicy(policy);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize TextLine::sizeHint() const
{
    const QFontMetricsF fm(m_font);
    if (m_wrap == Wrap::wrapping) {
        // Ideal width: the text on one line, capped so that hugging cards stay reasonable.
        const double w = std::min(fm.horizontalAdvance(m_text), 360.0);
        return QSize(qCeil(w), heightForWidth(qCeil(w)));
    }
    return QSizeF(fm.horizontalAdvance(m_text) + 1, fm.height()).toSize();
}

QSize TextLine::minimumSizeHint() const
{
    const QFontMetricsF fm(m_font);
    if (m_wrap == Wrap::wrapping)
        return QSize(40, qCeil(fm.height()));
    // The minimum width is the smaller of 70% of the text and 40 px: text 30 px wide gives 21, and
    // text 100 px wide gives 40.
    return QSizeF(std::min(fm.horizontalAdvance(m_text) * 0.7, 40.0), fm.height()).toSize();
}

int TextLine::heightForWidth(int width) const
{
    const QFontMetricsF fm(m_font);
    if (m_wrap != Wrap::wrapping)
        return qCeil(fm.height());
    // The measuring width is at least 1, and the 1e6 height keeps the bounding rectangle from
    // limiting how many lines wrap.
    const QRectF r = fm.boundingRect(QRectF(0, 0, std::max(1, width), 1e6),
        Qt::TextWordWrap | int(m_alignment), m_text);
    // A pixel of slack per line: the painter may measure a hair wider than the screen metrics.
    return qCeil(std::max(r.height(), fm.height()) + r.height() / fm.lineSpacing());
}

TextFit TextLine::currentFit() const
{
    return fitOneLine(QFontMetricsF(m_font).horizontalAdvance(m_text), width());
}

void TextLine::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(m_color);
    if (m_wrap == Wrap::wrapping) {
        p.setFont(m_font);
        // Wrapped text is top-aligned and not clipped, so the height from heightForWidth decides
        // what shows.
        p.drawText(QRectF(rect()), Qt::TextWordWrap | Qt::TextDontClip | int(m_alignment) | Qt::AlignTop, m_text);
        return;
    }
    const TextFit fit = currentFit();
    const QFont font = scaled(m_font, fit.scale);
    p.setFont(font);
    QString shown = m_text;
    if (fit.elided)
        shown = QFontMetricsF(font).elidedText(m_text, Qt::ElideRight, width());
    p.drawText(QRectF(rect()), int(m_alignment) | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

SymbolView::SymbolView(const QString& symbol, double symbolSize, const QBrush& brush, QSizeF box, QWidget* parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_symbolSize(symbolSize)
    , m_brush(brush)
    , m_box(box)
{
    setObjectName(QStringLiteral("symbol"));
    setProperty("symbol", symbol);
    // The widget's size is fixed to the box, rounded and never smaller than 1×1.
    setFixedSize(box.toSize().expandedTo(QSize(1, 1)));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Makes a view that draws a capsule bar of lineSize, centred in the box, instead of a symbol; the
// "symbol" property is cleared to match.
SymbolView* SymbolView::line(QSizeF lineSize, const QColor& color, QSizeF box, QWidget* parent)
{
    auto* view = new SymbolView(QString(), 0, color, box, parent);
    view->m_line = lineSize;
    view->setProperty("symbol", QVariant());
    view->setProperty("line", lineSize);
    return view;
}

void SymbolView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    // A non-empty m_line selects the bar form.
    if (!m_line.isEmpty()) {
        const QRectF bar(r.center() - QPointF(m_line.width() / 2, m_line.height() / 2), m_line);
        p.fillPath(Painting::capsule(bar), m_brush);
        return;
    }
    Painting::drawSymbol(p, r, m_symbol, m_symbolSize, m_brush);
}

// Draws a circle in the tint at 15% alpha, with the symbol at 42% of the diameter. For example, a
// size of 24 gives a symbol of about 10.
IconChip::IconChip(const QString& symbol, const QColor& tint, double size, QWidget* parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_tint(tint)
    , m_size(size)
{
    setObjectName(QStringLiteral("iconChip"));
    setProperty("symbol", symbol);
    setFixedSize(QSizeF(size, size).toSize());
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize IconChip::sizeHint() const { return QSizeF(m_size, m_size).toSize(); }

void IconChip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = m_tint;
    fill.setAlphaF(0.15f);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QRectF(rect()));
    Painting::drawSymbol(p, QRectF(rect()), m_symbol, 0.42 * m_size, m_tint);
}

Chip::Chip(const QString& text, const QString& icon, const Theme& theme, bool dark, bool onAccentFill, QWidget* parent)
    : QWidget(parent)
    , m_text(text)
    , m_icon(icon)
{
    setObjectName(QStringLiteral("chip"));
    setProperty("symbol", icon.isEmpty() ? QVariant() : QVariant(icon));
    setProperty("colorRole", onAccentFill ? QStringLiteral("white") : QStringLiteral("accent"));
    // With onAccentFill, the chip is for placement on an accent-coloured fill and uses near-opaque
    // white text on faint white. Otherwise it uses accent text on 12% accent.
    if (onAccentFill) {
        m_foreground = QColor(255, 255, 255, qRound(255 * 0.95));
        m_background = QColor(255, 255, 255, qRound(255 * 0.18));
    } else {
        m_foreground = theme.accent.resolve(dark);
        m_background = theme.accent.resolve(dark, 0.12);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize Chip::sizeHint() const
{
    const QFontMetricsF fm(CardFonts::label());
    // 6 px of padding on each side makes the 12, and an icon adds 9 px of width plus a 4 px gap.
    // For example, 40 px of text with an icon gives 65.
    double w = fm.horizontalAdvance(m_text) + 12;
    if (!m_icon.isEmpty())
        w += 9 + 4;
    return QSizeF(w, fm.height() + 3).toSize();
}

void Chip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    p.fillPath(Painting::capsule(r), m_background);
    double x = 6;
    if (!m_icon.isEmpty()) {
        Painting::drawSymbol(p, QRectF(x, 0, 9, r.height()), m_icon, 8, m_foreground);
        x += 9 + 4;
    }
    p.setFont(CardFonts::label());
    p.setPen(m_foreground);
    // The text stops 6 px short of the right edge, with 1 px of slack.
    p.drawText(QRectF(x, 0, r.width() - x - 6 + 1, r.height()), Qt::AlignLeft | Qt::AlignVCenter, m_text);
}

NoteLabel::NoteLabel(const QString& text, const QString& symbol, const QColor& color, QWidget* parent)
    : QWidget(parent)
    , m_text(text)
    , m_symbol(symbol)
    , m_color(color)
{
    setObjectName(QStringLiteral("note"));
    setProperty("symbol", symbol);
    PopupAccessibility::readAsText(this);
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize NoteLabel::sizeHint() const
{
    // A 12 px symbol column and a 4 px gap come before the text.
    const QFontMetricsF fm(CardFonts::caption2());
    return QSizeF(12 + 4 + fm.horizontalAdvance(m_text) + 1, std::max(12.0, fm.height())).toSize();
}

QSize NoteLabel::minimumSizeHint() const { return QSize(40, sizeHint().height()); }

void NoteLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFontMetricsF natural(CardFonts::caption2());
    // For example, a width of 120 leaves 104 for the text.
    const double available = width() - 16;
    const TextFit fit = fitOneLine(natural.horizontalAdvance(m_text), available);
    const QFont font = scaled(CardFonts::caption2(), fit.scale);
    // The symbol scales with the text, so a scale of 0.9 draws it at 9.
    Painting::drawSymbol(p, QRectF(0, 0, 12, height()), m_symbol, 10 * fit.scale, m_color);
    p.setFont(font);
    p.setPen(m_color);
    const QString shown = fit.elided ? QFontMetricsF(font).elidedText(m_text, Qt::ElideRight, available) : m_text;
    p.drawText(QRectF(16, 0, available, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

// Wraps a read-only, selectable QTextEdit. The box paints the muted rounded fill, and the edit
// itself stays transparent on top of it.
TranscriptBox::TranscriptBox(const QString& text, const Theme& theme, bool dark, QWidget* parent)
    : QWidget(parent)
    , m_edit(new QTextEdit(this))
    , m_fill(theme.surfaceMuted().resolve(dark))
{
    setObjectName(QStringLiteral("transcriptBox"));
    // Not Fixed vertically: the height follows the width the card gives, not the size hint's.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    m_edit->setAcceptRichText(false);
    m_edit->setPlainText(text);
    m_edit->setReadOnly(true);
    // The horizontal scroll bar is off, so long runs of text with no spaces must still break
    // somewhere.
    m_edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_edit->setFrameShape(QFrame::NoFrame);
    m_edit->setFont(CardFonts::body());
    m_edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_edit->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A zero document margin keeps the height measured in heightForWidth in line with what the
    // edit shows.
    m_edit->document()->setDocumentMargin(0);
    m_edit->viewport()->setAutoFillBackground(false);
    m_edit->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    QPalette palette = m_edit->palette();
    palette.setColor(QPalette::Text, theme.textPrimary.resolve(dark));
    palette.setColor(QPalette::Highlight, theme.accent.resolve(dark, 0.35));
    palette.setColor(QPalette::HighlightedText, theme.textPrimary.resolve(dark));
    m_edit->setPalette(palette);
    m_edit->setAccessibleName(text);
    styleThinScrollBar(m_edit->verticalScrollBar(), theme.textSecondary.resolve(dark, 0.45));
}

// Styles a vertical scroll bar 6 px wide with a transparent track, no step buttons and a rounded
// handle in the given colour, alpha included.
void styleThinScrollBar(QScrollBar* bar, const QColor& handle)
{
    bar->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(%1, %2, %3, %4); border-radius: 3px; min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; background: none; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
                           .arg(handle.red())
                           .arg(handle.green())
                           .arg(handle.blue())
                           .arg(handle.alphaF()));
}

QString TranscriptBox::text() const { return m_edit->toPlainText(); }

int TranscriptBox::heightForWidth(int width) const
{
    // The height is measured on a clone, so the edit's own document keeps its text width. Text
    // taller than maximumTextHeight is capped, and the edit scrolls instead.
    QTextDocument* doc = m_edit->document()->clone();
    doc->setTextWidth(std::max(1, width - 2 * padding - 2));
    const int h = qCeil(doc->size().height());
    delete doc;
    return std::min(h, maximumTextHeight) + 2 * padding;
}

QSize TranscriptBox::sizeHint() const { return QSize(240, heightForWidth(240)); }

void TranscriptBox::resizeEvent(QResizeEvent*)
{
    // The edit is inset by padding on three sides; on the right it reaches 2 px into the padding.
    m_edit->setGeometry(rect().adjusted(padding, padding, -padding + 2, -padding));
}

void TranscriptBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(Painting::continuousRoundedRect(QRectF(rect()), 10), m_fill);
}

// A 3 px bar that drains from full to empty, linearly, over duration seconds. Each animation value
// is stored in m_fraction and triggers a repaint.
AutoDismissBar::AutoDismissBar(double duration, const QColor& tint, bool reduceMotion, QWidget* parent)
    : QWidget(parent)
    , m_tint(tint)
{
    setObjectName(QStringLiteral("AutoDismissBar"));
    setFixedHeight(3);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_drain.setDuration(qRound(duration * 1000));
    m_drain.setStartValue(1.0);
    m_drain.setEndValue(0.0);
    m_drain.setEasingCurve(QEasingCurve::Linear);
    Q_UNUSED(reduceMotion);  // the countdown is information, not decoration: it runs either way
    connect(&m_drain, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_fraction = v.toDouble();
        update();
    });
}

void AutoDismissBar::showEvent(QShowEvent*)
{
    // The drain starts only on the first show. While it runs, its state is not Stopped, and once
    // finished the fraction is 0, so showing the bar again never restarts it.
    if (m_drain.state() == QAbstractAnimation::Stopped && m_fraction == 1.0)
        m_drain.start();
}

void AutoDismissBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The track is drawn at 25% of the tint's alpha, and the remaining part at 70%. For example, a
    // width of 200 with fraction 0.4 fills 80 px.
    const QRectF track(0, 0.25, width(), 2.5);
    QColor c = m_tint;
    c.setAlphaF(m_tint.alphaF() * 0.25f);
    p.fillPath(Painting::capsule(track), c);
    if (m_fraction > 0) {
        c.setAlphaF(m_tint.alphaF() * 0.7f);
        p.fillPath(Painting::capsule(QRectF(0, 0.25, width() * m_fraction, 2.5)), c);
    }
}

namespace {
// Draws "Esc" in the system fixed-width font at 10 px on a small rounded fill, padded by 12 px
// across and 4 px down, with a fixed size.
class EscKeyCap : public QWidget {
public:
    EscKeyCap(const QColor& text, const QColor& fill, QWidget* parent)
        : QWidget(parent)
        , m_text(text)
        , m_fill(fill)
    {
        setObjectName(QStringLiteral("escKeyCap"));
        setProperty("text", QStringLiteral("Esc"));
        setFixedSize(sizeHint());
    }
    static QFont font()
    {
        QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        f.setPixelSize(10);
        return f;
    }
    QSize sizeHint() const override
    {
        const QFontMetricsF fm(font());
        return QSizeF(fm.horizontalAdvance(QStringLiteral("Esc")) + 12, fm.height() + 4).toSize();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(Painting::continuousRoundedRect(QRectF(rect()), 4), m_fill);
        p.setFont(font());
        p.setPen(m_text);
        p.drawText(QRectF(rect()), Qt::AlignCenter, QStringLiteral("Esc"));
    }

private:
    QColor m_text;
    QColor m_fill;
};
}  // namespace

// Builds a centred row reading "Press", then the Esc key cap, then the given text; the stretches
// on both sides centre it.
QWidget* makeEscapeHint(const QString& text, const Theme& theme, bool dark, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("escapeHint"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // Tertiary text and a quaternary fill: the theme's colours made fainter, the text no fainter
    // than reads on the card.
    const QColor tertiary = Painting::readableOn(theme.textSecondary.resolve(dark, 0.8), theme.cardSurface().resolve(dark));
    const QColor quaternary = theme.textPrimary.resolve(dark, 0.08);
    layout->addStretch();
    layout->addWidget(new TextLine(QStringLiteral("Press"), CardFonts::caption(), tertiary, TextLine::Wrap::oneLineShrinking));
    layout->addWidget(new EscKeyCap(tertiary, quaternary, row));
    layout->addWidget(new TextLine(text, CardFonts::caption(), tertiary, TextLine::Wrap::oneLineShrinking));
    layout->addStretch();
    return row;
}

// A button showing the learned word. It fades in and slides up over enterDuration, counted from
// m_enterStart on ReferenceClock. A 16 ms timer repaints while that runs.
LearnedChip::LearnedChip(const QString& word, const Theme& theme, bool dark, QWidget* parent)
    : QAbstractButton(parent)
    , m_word(word)
    , m_theme(theme)
    , m_dark(dark)
{
    setObjectName(QStringLiteral("learnedWordIndicator"));
    setProperty("symbol", QStringLiteral("sparkles"));
    setText(OverlayRules::learnedLabel(word));
    setAccessibleName(text());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        update();
        // Checking again after each tick stops the timer as soon as the animation is done.
        updateTimer();
    });
}

// Sets when the entrance starts. With reduceMotion, progress is 1 at once, so the chip is drawn at
// rest.
void LearnedChip::setEnterStart(double start, bool reduceMotion)
{
    m_enterStart = start;
    m_reduceMotion = reduceMotion;
    updateTimer();
    update();
}

double LearnedChip::enterProgress() const
{
    if (m_reduceMotion)
        return 1;
    return LoaderRules::easeInOut((ReferenceClock::now() - m_enterStart) / enterDuration);
}

void LearnedChip::updateTimer()
{
    // The timer runs only while the chip is visible and its entrance is unfinished.
    if (isVisible() && enterProgress() < 1) {
        if (!m_timer.isActive())
            m_timer.start();
    } else {
        m_timer.stop();
    }
}

void LearnedChip::showEvent(QShowEvent* event)
{
    QAbstractButton::showEvent(event);
    updateTimer();
}

void LearnedChip::hideEvent(QHideEvent* event)
{
    QAbstractButton::hideEvent(event);
    m_timer.stop();
}

QSize LearnedChip::sizeHint() const
{
    const QFontMetricsF regular(CardFonts::caption());
    QFont bold = CardFonts::caption();
    bold.setWeight(QFont::DemiBold);
    const QFontMetricsF strong(bold);
    // The width is made of 12 px left padding, a 12 px symbol, an 8 px gap, the prefix, the quoted
    // word and 12 px right padding, capped at 280. paintEvent elides words that do not fit.
    const double w = 12 + 12 + 8 + regular.horizontalAdvance(QStringLiteral("Learned: "))
                     + strong.horizontalAdvance(QStringLiteral("\"%1\"").arg(m_word)) + 12;
    return QSizeF(std::min(w, 280.0), regular.height() + 12).toSize();
}

void LearnedChip::paintEvent(QPaintEvent*)
{
    const double enter = enterProgress();
    // Before the entrance starts, progress is not positive and nothing is drawn.
    if (enter <= 0)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(enter);
    // The chip slides up from one full height below. For example, at enter 0.5 it is half its
    // height down.
    p.translate(0, (1 - enter) * height());
    const QRectF r(rect());
    // The fill darkens from 0.1 to 0.18 alpha while the button is held down.
    p.fillPath(Painting::capsule(r), m_theme.success.resolve(m_dark, isDown() ? 0.18 : 0.1));
    Painting::drawSymbol(p, QRectF(12, 0, 12, r.height()), QStringLiteral("sparkles"), 11, m_theme.success.resolve(m_dark));
    double x = 12 + 12 + 8;
    const QColor secondary = m_theme.textSecondary.resolve(m_dark);
    p.setPen(secondary);
    p.setFont(CardFonts::caption());
    const QString prefix = QStringLiteral("Learned: ");
    p.drawText(QRectF(x, 0, r.width(), r.height()), Qt::AlignLeft | Qt::AlignVCenter, prefix);
    x += QFontMetricsF(CardFonts::caption()).horizontalAdvance(prefix);
    QFont bold = CardFonts::caption();
    bold.setWeight(QFont::DemiBold);
    p.setFont(bold);
    // The quoted word is elided to the space left before the 12 px right padding.
    const QString word = QFontMetricsF(bold).elidedText(QStringLiteral("\"%1\"").arg(m_word), Qt::ElideRight, r.width() - x - 12);
    p.drawText(QRectF(x, 0, r.width() - x - 12, r.height()), Qt::AlignLeft | Qt::AlignVCenter, word);
}
