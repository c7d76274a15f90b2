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

namespace {
quint64 blurs = 0;
}

quint64 Painting::blurCount() { return blurs; }

// Each pass is a running box sum of 2r+1 pixels per channel, divided through a table (the sums
// are small integers), rows in address order: a card's shadow is blurred in well under a frame.
void Painting::blur(QImage& image, double radius)
{
    const int r = qMax(0, qRound(radius / 2.0));
    if (r == 0 || image.isNull())
        return;
    ++blurs;
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = image.width(), h = image.height();
    const int n = 2 * r + 1;
    std::vector<quint8> divided(static_cast<size_t>(255 * n + 1));
    for (size_t s = 0; s < divided.size(); ++s)
        divided[s] = static_cast<quint8>(s / static_cast<size_t>(n));
    const auto pack = [&](const int* sum) {
        return static_cast<quint32>(divided[static_cast<size_t>(sum[0])])
            | static_cast<quint32>(divided[static_cast<size_t>(sum[1])]) << 8
            | static_cast<quint32>(divided[static_cast<size_t>(sum[2])]) << 16
            | static_cast<quint32>(divided[static_cast<size_t>(sum[3])]) << 24;
    };
    const auto add = [](int* sum, quint32 v) {
        sum[0] += static_cast<int>(v & 0xff);
        sum[1] += static_cast<int>((v >> 8) & 0xff);
        sum[2] += static_cast<int>((v >> 16) & 0xff);
        sum[3] += static_cast<int>(v >> 24);
    };
    const auto subtract = [](int* sum, quint32 v) {
        sum[0] -= static_cast<int>(v & 0xff);
        sum[1] -= static_cast<int>((v >> 8) & 0xff);
        sum[2] -= static_cast<int>((v >> 16) & 0xff);
        sum[3] -= static_cast<int>(v >> 24);
    };
    std::vector<quint32> line(static_cast<size_t>(w));
    const auto horizontal = [&] {
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<quint32*>(image.scanLine(y));
            std::copy(row, row + w, line.begin());
            int sum[4] = {0, 0, 0, 0};
            for (int i = 0; i <= std::min(r, w - 1); ++i)
                add(sum, line[static_cast<size_t>(i)]);
            for (int x = 0; x < w; ++x) {
                row[x] = pack(sum);
                if (x - r >= 0)
                    subtract(sum, line[static_cast<size_t>(x - r)]);
                if (x + r + 1 < w)
                    add(sum, line[static_cast<size_t>(x + r + 1)]);
            }
        }
    };
    // All columns at once, one row at a time, with a window of the source rows kept aside.
    std::vector<int> sums(static_cast<size_t>(w) * 4);
    std::vector<quint32> window(static_cast<size_t>(w) * static_cast<size_t>(n));
    const auto vertical = [&] {
        std::fill(sums.begin(), sums.end(), 0);
        const auto source = [&](int y) -> const quint32* {
            return window.data() + static_cast<size_t>(((y % n) + n) % n) * static_cast<size_t>(w);
        };
        const auto keep = [&](int y) {
            const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
            std::copy(row, row + w, window.begin() + static_cast<std::ptrdiff_t>((y % n) * w));
            for (int x = 0; x < w; ++x)
                add(&sums[static_cast<size_t>(x) * 4], row[x]);
        };
        for (int y = 0; y <= std::min(r, h - 1); ++y)
            keep(y);
        for (int y = 0; y < h; ++y) {
            // Row y + r + 1 is read before row y is written: rows ahead are still the source.
            auto* row = reinterpret_cast<quint32*>(image.scanLine(y));
            for (int x = 0; x < w; ++x)
                row[x] = pack(&sums[static_cast<size_t>(x) * 4]);
            if (y - r >= 0) {
                const quint32* gone = source(y - r);
                for (int x = 0; x < w; ++x)
                    subtract(&sums[static_cast<size_t>(x) * 4], gone[x]);
            }
            if (y + r + 1 < h)
                keep(y + r + 1);
        }
    };
    for (int k = 0; k < 3; ++k) {
        horizontal();
        vertical();
    }
}

namespace {
// The blurred image of draw() over bounds, and where it goes; null when nothing can be drawn.
QImage blurred(const QPainter& painter, const QRectF& bounds, double radius, const std::function<void(QPainter&)>& draw,
    QPointF& topLeft)
{
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const double margin = radius * 2 + 2;
    const QRectF area = bounds.adjusted(-margin, -margin, margin, margin);
    topLeft = area.topLeft();
    QImage image((area.size() * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return image;
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(-area.topLeft());
        draw(p);
    }
    Painting::blur(image, radius * ratio);
    return image;
}

void drawBlurred(QPainter& painter, const QRectF& bounds, double radius, const std::function<void(QPainter&)>& draw)
{
    QPointF topLeft;
    const QImage image = blurred(painter, bounds, radius, draw, topLeft);
    if (!image.isNull())
        painter.drawImage(topLeft, image);
}

// A shadow's image depends only on the shape relative to its image's corner, the colour, the
// radius and the pixel ratio; where the image lands is applied when drawing.
struct ShadowKey {
    QByteArray shape;
    QRgba64 color;
    double radius;
    qreal ratio;
    bool operator==(const ShadowKey&) const = default;
};

struct KeptShadow {
    ShadowKey key;
    QImage image;
};

constexpr size_t keptShadows = 8;

QByteArray shapeKey(const QPainterPath& shape, QPointF origin)
{
    QByteArray key;
    key.reserve(shape.elementCount() * int(sizeof(double) * 2 + 1));
    for (int i = 0; i < shape.elementCount(); ++i) {
        const QPainterPath::Element e = shape.elementAt(i);
        const double xy[2] = {e.x - origin.x(), e.y - origin.y()};
        key.append(char(e.type));
        key.append(reinterpret_cast<const char*>(xy), sizeof(xy));
    }
    key.append(char(shape.fillRule()));
    return key;
}

// Painting happens on the thread that owns the widgets; each thread keeps its own.
thread_local std::vector<KeptShadow> kept;
}  // namespace

void Painting::forgetShadows() { kept.clear(); }

void Painting::drawShadow(QPainter& painter, const QPainterPath& shape, const QColor& color, double radius, QPointF offset)
{
    const QPainterPath moved = shape.translated(offset);
    const QRectF bounds = moved.boundingRect();
    const double margin = radius * 2 + 2;
    const QPointF topLeft = bounds.topLeft() - QPointF(margin, margin);
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    ShadowKey key{shapeKey(moved, topLeft), color.rgba64(), radius, ratio};
    auto found = std::find_if(kept.begin(), kept.end(), [&](const KeptShadow& k) { return k.key == key; });
    if (found == kept.end()) {
        QPointF at;
        QImage image = blurred(painter, bounds, radius, [&](QPainter& p) {
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawPath(moved);
        }, at);
        if (image.isNull())
            return;
        if (kept.size() == keptShadows)
            kept.pop_back();
        kept.insert(kept.begin(), KeptShadow{std::move(key), std::move(image)});
        found = kept.begin();
    } else if (found != kept.begin()) {
        std::rotate(kept.begin(), found, found + 1);
        found = kept.begin();
    }
    painter.drawImage(topLeft, found->image);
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

namespace {
QColor computeReadableOn(const QColor& ink, const QColor& background, double minimum);
}

// Views ask this for their text colours on every paint; the answer for a pair of colours is kept.
QColor readableOn(const QColor& ink, const QColor& background, double minimum)
{
    struct Kept {
        QRgba64 ink, background;
        double minimum;
        QColor answer;
    };
    thread_local std::vector<Kept> kept;
    const QRgba64 i = ink.rgba64(), b = background.rgba64();
    for (const Kept& k : kept)
        if (k.ink == i && k.background == b && k.minimum == minimum)
            return k.answer;
    // Fades and theme changes bring new pairs; a short list holds the ones a screen uses.
    if (kept.size() >= 64)
        kept.erase(kept.begin());
    kept.push_back({i, b, minimum, computeReadableOn(ink, background, minimum)});
    return kept.back().answer;
}

namespace {
QColor computeReadableOn(const QColor& ink, const QColor& background, double minimum)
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
}  // namespace

}  // namespace Painting
