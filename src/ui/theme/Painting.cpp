#include "ui/theme/Painting.h"

#include "ui/theme/BrandFont.h"
#include "ui/theme/Symbols.h"

#include <QImage>
#include <QPainter>
#include <QtMath>
#include <cmath>
#include <algorithm>
#include <functional>
#include <vector>

QPainterPath Painting::continuousRoundedRect(const QRectF& rect, double radius)
{
    const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2.0);
    QPainterPath path;
    if (r <= 0) {
        path.addRect(rect);
        return path;
    }
    // Each corner starts a little before the plain arc would and bends with cubic curves,
    // which removes the visible kink where a circular arc meets the straight side.
    const double e = std::min(r * 1.28, std::min(rect.width(), rect.height()) / 2.0);
    const double c = r * 0.64;
    const double l = rect.left(), t = rect.top(), ri = rect.right(), b = rect.bottom();
    path.moveTo(l + e, t);
    path.lineTo(ri - e, t);
    path.cubicTo(ri - e + c, t, ri, t + e - c, ri, t + e);
    path.lineTo(ri, b - e);
    path.cubicTo(ri, b - e + c, ri - e + c, b, ri - e, b);
    path.lineTo(l + e, b);
    path.cubicTo(l + e - c, b, l, b - e + c, l, b - e);
    path.lineTo(l, t + e);
    path.cubicTo(l, t + e - c, l + e - c, t, l + e, t);
    path.closeSubpath();
    return path;
}

QPainterPath Painting::capsule(const QRectF& rect)
{
    QPainterPath path;
    const double r = std::min(rect.width(), rect.height()) / 2.0;
    path.addRoundedRect(rect, r, r);
    return path;
}

QLinearGradient Painting::brandGradient(const QRectF& rect, const Theme& theme, bool dark, double opacity)
{
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    const auto stops = theme.gradientStops();
    gradient.setColorAt(0.0, stops[0].resolve(dark, opacity));
    gradient.setColorAt(0.5, stops[1].resolve(dark, opacity));
    gradient.setColorAt(1.0, stops[2].resolve(dark, opacity));
    return gradient;
}

void Painting::drawSymbol(QPainter& painter, const QRectF& box, const QString& symbolName, double pixelSize,
    const QBrush& brush)
{
    QPainterPath path;
    // Material glyphs fill about 20/24 of their em; scale so that a symbol of size n has about the
    // ink of an n-pixel capital letter's line.
    path.addText(0, 0, BrandFont::symbol(pixelSize * 1.15), Symbols::glyph(symbolName));
    // Centre the glyph's ink: Material glyphs leave uneven room in their em square.
    path.translate(box.center() - path.boundingRect().center());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(brush);
    painter.drawPath(path);
    painter.restore();
}

void Painting::blur(QImage& image, double radius)
{
    const int r = qMax(0, qRound(radius / 2.0));
    if (r == 0 || image.isNull())
        return;
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = image.width(), h = image.height();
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
    for (int k = 0; k < 3; ++k) {
        pass(true);
        pass(false);
    }
}

namespace {
void drawBlurred(QPainter& painter, const QRectF& bounds, double radius, const std::function<void(QPainter&)>& draw)
{
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const double margin = radius * 2 + 2;
    const QRectF area = bounds.adjusted(-margin, -margin, margin, margin);
    QImage image((area.size() * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return;
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(-area.topLeft());
        draw(p);
    }
    Painting::blur(image, radius * ratio);
    painter.drawImage(area.topLeft(), image);
}
}  // namespace

void Painting::drawShadow(QPainter& painter, const QPainterPath& shape, const QColor& color, double radius, QPointF offset)
{
    const QPainterPath moved = shape.translated(offset);
    drawBlurred(painter, moved.boundingRect(), radius, [&](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPath(moved);
    });
}

void Painting::drawBlurredStroke(QPainter& painter, const QPainterPath& shape, const QBrush& brush, double width,
    double blurRadius)
{
    const QRectF bounds = shape.boundingRect().adjusted(-width, -width, width, width);
    drawBlurred(painter, bounds, blurRadius, [&](QPainter& p) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(brush, width));
        p.drawPath(shape);
    });
}

namespace Painting {

namespace {
double linear(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double luminance(const QColor& c)
{
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}
QColor mixed(const QColor& a, const QColor& b, double t)
{
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
        float(a.blueF() + (b.blueF() - a.blueF()) * t));
}
}  // namespace

double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableOn(const QColor& ink, const QColor& background, double minimum)
{
    const QColor shown = mixed(background, QColor(ink.red(), ink.green(), ink.blue()), ink.alphaF());
    if (contrastRatio(shown, background) >= minimum)
        return shown;
    // Away from the background: darker on a light one, lighter on a dark one.
    const QColor end = luminance(background) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
    for (int step = 1; step <= 20; ++step) {
        const QColor candidate = mixed(shown, end, step / 20.0);
        if (contrastRatio(candidate, background) >= minimum)
            return candidate;
    }
    return end;
}

}  // namespace Painting
