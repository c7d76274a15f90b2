/*
 * Paints the brand's visual pieces: the logo (KivMark and the free function paintKivMark, which
 * share kivMarkGeometry and kShape), key-cap badges, and the branded push button. The logo's
 * geometry scales linearly with its size, so one function serves the widget, icons and any other
 * painter. The widget's shadow is drawn by a graphics effect outside the widget's box, while
 * paintKivMark can draw it inline. BrandButton keeps an opacity that fades between its rest,
 * pressed and disabled levels, and its shape also decides where clicks count.
 */
#include "ui/theme/BrandMarks.h"

#include "ui/theme/AccessibleText.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/KeyboardFocus.h"
#include "ui/theme/Painting.h"
#include "ui/theme/PopupAccessibility.h"

#include <QEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGraphicsEffect>
#include <cmath>
#include <QPainter>
#include <algorithm>

KivMarkGeometry kivMarkGeometry(double size)
{
    // Every value is a fraction of size. At 64: corner radius 14.46, stroke 4.875, shadow radius
    // 7.68, shadow offset 3.84, highlight centre (20.48, 16.64), highlight radius 44.8.
    return {size * 0.226, size * 39.0 / 512.0, size * 0.12, size * 0.06, QPointF(0.32 * size, 0.26 * size), 0.7 * size};
}

// Coordinates are fractions of the square. The leg starts at (0.46, 0.46), almost exactly on the
// arm (at x 0.46 the arm is at y ≈ 0.457), so the three open strokes meet once the round caps are
// drawn.
QPainterPath kShape(double size)
{
    auto pt = [size](double x, double y) { return QPointF(x * size, y * size); };
    QPainterPath path;
    path.moveTo(pt(0.35, 0.27));  // stem
    path.lineTo(pt(0.35, 0.73));
    path.moveTo(pt(0.66, 0.27));  // arm, into the stem
    path.lineTo(pt(0.35, 0.56));
    path.moveTo(pt(0.46, 0.46));  // leg
    path.lineTo(pt(0.67, 0.73));
    return path;
}

namespace {

// The mark's shadow, painted around the widget rather than inside it, so that the mark's box in a
// layout is the square alone and lines up with the text beside or above it.
class MarkShadow : public QGraphicsEffect {
public:
    MarkShadow(QColor color, double size)
        : m_color(color)
        , m_size(size)
    {
    }

    // Grows the effect's area by shadowMargin on every side, so Qt repaints and clips the whole
    // region the shadow reaches rather than cutting it at the widget's edge.
    QRectF boundingRectFor(const QRectF& rect) const override
    {
        const double pad = KivMark::shadowMargin(m_size);
        return rect.adjusted(-pad, -pad, pad, pad);
    }

protected:
    void draw(QPainter* painter) override
    {
        // The mark as it painted itself, and where its top-left corner lies in the painter.
        QPoint at;
        // NoPad keeps the pixmap at the widget's own size, so at is the square's corner and the
        // rebuilt body lines up with the painted mark.
        const QPixmap mark = sourcePixmap(Qt::LogicalCoordinates, &at, QGraphicsEffect::NoPad);
        const KivMarkGeometry g = kivMarkGeometry(m_size);
        const QPainterPath body = Painting::continuousRoundedRect(QRectF(at, QSizeF(m_size, m_size)), g.cornerRadius);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        Painting::drawShadow(*painter, body, m_color, g.shadowRadius, QPointF(0, g.shadowOffsetY));
        painter->restore();
        // The shadow is painted first, so the mark covers it and only the part outside the square
        // shows.
        painter->drawPixmap(at, mark);
    }

private:
    QColor m_color;
    double m_size;
};

}  // namespace

double KivMark::shadowMargin(double size)
{
    const KivMarkGeometry g = kivMarkGeometry(size);
    // Twice the blur radius plus the downward offset, rounded up: at size 64, ceil(7.68 * 2 +
    // 3.84) = 20 pixels.
    return std::ceil(g.shadowRadius * 2 + g.shadowOffsetY);
}

KivMark::KivMark(const Theme& theme, bool dark, double size, QWidget* parent)
    : QWidget(parent)
    , m_theme(theme)
    , m_dark(dark)
    , m_size(size)
{
    setObjectName(QStringLiteral("KivMark"));
    // Fixed to the square, so a layout can never stretch the mark; the room for the shadow must
    // come from the parent.
    setFixedSize(sizeHint());
    // The same accent resolution paintKivMark uses for its inline shadow, so both ways of drawing
    // the logo match.
    setGraphicsEffect(new MarkShadow(m_theme.accent.resolve(m_dark, 0.35), m_size));
}

QSize KivMark::sizeHint() const { return QSize(qCeil(m_size), qCeil(m_size)); }

void paintKivMark(QPainter& p, const QRectF& square, const Theme& theme, bool dark, bool withShadow,
    double minimumStroke)
{
    const double size = square.width();
    const KivMarkGeometry g = kivMarkGeometry(size);
    const QPainterPath body = Painting::continuousRoundedRect(square, g.cornerRadius);
    if (withShadow)
        Painting::drawShadow(p, body, theme.accent.resolve(dark, 0.35), g.shadowRadius, QPointF(0, g.shadowOffsetY));
    p.fillPath(body, Painting::brandGradient(square, theme, dark));
    QRadialGradient highlight(square.topLeft() + g.highlightCenter, g.highlightRadius);
    highlight.setColorAt(0, QColor(255, 255, 255, qRound(255 * 0.35)));
    highlight.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillPath(body, highlight);
    // The stroke width scales with the square but never drops below minimumStroke: at 16 px it
    // would be 16 * 39 / 512 ≈ 1.22, and with minimumStroke 1.5 it is 1.5.
    QPen pen(Qt::white, std::max(minimumStroke, g.strokeWidth), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // kShape is laid out from the origin, so it is moved to the square's corner before drawing.
    p.drawPath(kShape(size).translated(square.topLeft()));
}

void KivMark::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The shadow is the graphics effect's, outside the widget's box.
    paintKivMark(p, QRectF(0, 0, m_size, m_size), m_theme, m_dark, false);
}

KeyBadge::KeyBadge(const Theme& theme, bool dark, QString label, double size, QWidget* parent)
    : QWidget(parent)
    , m_theme(theme)
    , m_dark(dark)
    , m_label(std::move(label))
    , m_size(size)
{
    setObjectName(QStringLiteral("KeyBadge"));
    setProperty("text", m_label);
    // Painted, not a label: a screen reader hears the key only by this name.
    PopupAccessibility::readAsText(this);
    setAccessibleName(accessibleText(m_label));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont KeyBadge::font(double size)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(qMax(1, qRound(size)));
    f.setWeight(QFont::Medium);
    return f;
}

QSize KeyBadge::sizeHint() const
{
    const QFontMetricsF fm(font(m_size));
    // Label width plus 8 px each side, and line height plus 4 px above and below.
    return QSizeF(fm.horizontalAdvance(m_label) + 16, fm.height() + 8).toSize();
}

void KeyBadge::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    p.fillPath(Painting::continuousRoundedRect(r, 6), m_theme.accentSoft.resolve(m_dark, 0.6));
    p.setFont(font(m_size));
    p.setPen(m_theme.accent.resolve(m_dark));
    p.drawText(r, Qt::AlignCenter, m_label);
}

BrandButtonMetrics brandButtonMetrics(bool compact)
{
    // Font pixels, weight, horizontal padding, vertical padding and corner radius, in that order.
    if (compact)
        return {12, QFont::DemiBold, 16, 8, 8};
    return {15, QFont::DemiBold, 24, 12, 10};
}

double brandButtonOpacity(bool enabled, bool pressed)
{
    if (!enabled)
        return 0.35;
    return pressed ? 0.7 : 1.0;
}

BrandButton::BrandButton(const QString& text, BrandButtonKind kind, bool compact, const Theme& theme, bool dark,
    bool reduceMotion, QWidget* parent)
    : QAbstractButton(parent)
    , m_kind(kind)
    , m_compact(compact)
    , m_theme(theme)
    , m_dark(dark)
    , m_reduceMotion(reduceMotion)
{
    setText(text);
    setObjectName(QStringLiteral("BrandButton"));
    setProperty("kind", kind == BrandButtonKind::prominent ? QStringLiteral("prominent") : QStringLiteral("soft"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    KeyboardFocus::makeTabbable(this);
    // No accessible name of its own: a screen reader reads the text, also after it changes.
    m_fade.setDuration(120);
    m_fade.setEasingCurve(QEasingCurve::OutCubic);
    connect(&m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_opacity = v.toDouble();
        update();
    });
    connect(this, &QAbstractButton::pressed, this, &BrandButton::updateLook);
    connect(this, &QAbstractButton::released, this, &BrandButton::updateLook);
    updateLook();
}

QSize BrandButton::sizeHint() const
{
    const BrandButtonMetrics m = brandButtonMetrics(m_compact);
    const QFontMetricsF fm(BrandFont::text(m.fontPixels, static_cast<QFont::Weight>(m.fontWeight)));
    // Text width plus padding on both sides: a 60 px wide label in the regular size gives 60 + 48
    // = 108 px.
    return QSizeF(fm.horizontalAdvance(text()) + 2 * m.horizontalPadding, fm.height() + 2 * m.verticalPadding).toSize();
}

void BrandButton::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange)
        updateLook();
    // Only the look is refreshed here; the base class still handles the event.
    QAbstractButton::changeEvent(event);
}

bool BrandButton::hitButton(const QPoint& pos) const
{
    // Clicks in the corners outside the rounded shape do not press the button.
    return Painting::continuousRoundedRect(QRectF(rect()), brandButtonMetrics(m_compact).cornerRadius).contains(pos);
}

void BrandButton::updateLook()
{
    // The pointing hand only where a click does something.
    if (isEnabled())
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
    const double target = brandButtonOpacity(isEnabled(), isDown());
    // Stopped before restarting, so a change in mid-fade starts from the opacity currently drawn
    // and does not jump.
    m_fade.stop();
    // A disabled button jumps straight to 0.35 without animating, as does every change under
    // reduced motion.
    if (m_reduceMotion || !isEnabled()) {
        m_opacity = target;
        update();
        return;
    }
    m_fade.setStartValue(m_opacity);
    m_fade.setEndValue(target);
    m_fade.start();
}

void BrandButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(m_opacity);
    const BrandButtonMetrics m = brandButtonMetrics(m_compact);
    const QRectF r(rect());
    // Inset by half a pixel, so the soft button's 1 px outline falls on pixel centres and is not
    // clipped at the widget's edge.
    const QPainterPath shape = Painting::continuousRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), m.cornerRadius);
    QColor label;
    if (m_kind == BrandButtonKind::prominent) {
        p.fillPath(shape, m_theme.accent.resolve(m_dark));
        label = Qt::white;
    } else {
        p.setPen(QPen(m_theme.accent.resolve(m_dark, 0.45), 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape);
        label = m_theme.accent.resolve(m_dark);
    }
    p.setPen(label);
    p.setFont(BrandFont::text(m.fontPixels, static_cast<QFont::Weight>(m.fontWeight)));
    p.drawText(r, Qt::AlignCenter, text());
    if (hasFocus()) {
        // On a prominent button the accent ring would vanish into the fill: a white one inside it.
        const QPainterPath inner = Painting::continuousRoundedRect(r.adjusted(2, 2, -2, -2), m.cornerRadius - 2);
        if (m_kind == BrandButtonKind::prominent) {
            // The ring is drawn at full opacity even while the pressed button is drawn at 0.7.
            p.setOpacity(1.0);
            p.setPen(QPen(Qt::white, 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawPath(inner);
        } else {
            KeyboardFocus::drawRing(p, inner, m_theme, m_dark);
        }
    }
}
