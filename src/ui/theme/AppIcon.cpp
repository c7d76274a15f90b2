/*
 * Renders Kiv's app icon both as a raster image and as SVG text from the same mark geometry. Both
 * start from markSquare, which insets the icon by a sixteenth of its size. image() paints the mark
 * directly, while svg() writes gradient definitions, the rounded body twice and the letter stroke.
 * The body and stroke paths are converted with svgPathData, and number() keeps the emitted
 * coordinates short.
 */
#include "ui/theme/AppIcon.h"

#include "ui/theme/BrandMarks.h"
#include "ui/theme/Painting.h"
#include "ui/theme/Theme.h"

#include <QPainter>
#include <QPainterPath>

namespace {
// The letter below this width blurs into the square at 16 and 22 pixels.
constexpr double minimumStroke = 1.2;

// Formats to three decimals, then trims: 1.500 gives "1.5", 2.000 gives "2", and -0.0004 gives
// "-0.000", then "-0", then "0".
QString number(double value)
{
    QString text = QString::number(value, 'f', 3);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text == QLatin1String("-0") ? QStringLiteral("0") : text;
}

// Writes #rrggbb without alpha; stop() adds the opacity separately.
QString colour(const QColor& c) { return c.name(QColor::HexRgb); }

QString stop(double offset, const QColor& c)
{
    QString s = QStringLiteral("<stop offset=\"%1\" stop-color=\"%2\"").arg(number(offset), colour(c));
    // For the highlight's 35% white, alpha is qRound(89.25) = 89, written as stop-opacity "0.349".
    if (c.alpha() != 255)
        s += QStringLiteral(" stop-opacity=\"%1\"").arg(number(c.alphaF()));
    return s + QStringLiteral("/>");
}
}  // namespace

QRectF AppIcon::markSquare(double size)
{
    // At size 256 the inset is 16, giving a square of 224 at (16, 16).
    const double inset = size / 16.0;
    return QRectF(inset, inset, size - 2 * inset, size - 2 * inset);
}

QImage AppIcon::image(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A transparent fill keeps the pixels outside the rounded body clear.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    paintKivMark(p, markSquare(size), Theme::theme(ThemeID::kiv), false, false, minimumStroke);
    p.end();
    return image;
}

QString AppIcon::svgPathData(const QPainterPath& path)
{
    QStringList parts;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        switch (e.type) {
        case QPainterPath::MoveToElement:
            parts << QStringLiteral("M%1 %2").arg(number(e.x), number(e.y));
            break;
        case QPainterPath::LineToElement:
            parts << QStringLiteral("L%1 %2").arg(number(e.x), number(e.y));
            break;
        case QPainterPath::CurveToElement: {
            // A cubic is its first control point followed by two data elements.
            const QPainterPath::Element c2 = path.elementAt(i + 1);
            const QPainterPath::Element end = path.elementAt(i + 2);
            parts << QStringLiteral("C%1 %2 %3 %4 %5 %6")
                         .arg(number(e.x), number(e.y), number(c2.x), number(c2.y), number(end.x), number(end.y));
            // Skips the two data elements just consumed.
            i += 2;
            break;
        }
        // Reached only by a data element that no CurveToElement consumed; it adds nothing.
        case QPainterPath::CurveToDataElement:
            break;
        }
    }
    return parts.join(QLatin1Char(' '));
}

QString AppIcon::svg(int size)
{
    const Theme theme = Theme::theme(ThemeID::kiv);
    const QRectF square = markSquare(size);
    const KivMarkGeometry g = kivMarkGeometry(square.width());
    const QPainterPath body = Painting::continuousRoundedRect(square, g.cornerRadius);
    // The gradient is in the same pixel coordinates as the square, which is why it is written with
    // userSpaceOnUse.
    const QLinearGradient brand = Painting::brandGradient(square, theme, false);
    const QPointF highlightCenter = square.topLeft() + g.highlightCenter;

    QString out;
    out += QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    out += QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" viewBox=\"0 0 %1 %1\">\n")
               .arg(size);
    out += QStringLiteral("  <defs>\n");
    out += QStringLiteral("    <linearGradient id=\"brand\" gradientUnits=\"userSpaceOnUse\" x1=\"%1\" y1=\"%2\" x2=\"%3\" "
                          "y2=\"%4\">\n")
               .arg(number(brand.start().x()), number(brand.start().y()), number(brand.finalStop().x()),
                   number(brand.finalStop().y()));
    for (const QGradientStop& s : brand.stops())
        out += QStringLiteral("      ") + stop(s.first, s.second) + QLatin1Char('\n');
    out += QStringLiteral("    </linearGradient>\n");
    out += QStringLiteral("    <radialGradient id=\"highlight\" gradientUnits=\"userSpaceOnUse\" cx=\"%1\" cy=\"%2\" r=\"%3\">\n")
               .arg(number(highlightCenter.x()), number(highlightCenter.y()), number(g.highlightRadius));
    out += QStringLiteral("      ") + stop(0, QColor(255, 255, 255, qRound(255 * 0.35))) + QLatin1Char('\n');
    out += QStringLiteral("      ") + stop(1, QColor(255, 255, 255, 0)) + QLatin1Char('\n');
    out += QStringLiteral("    </radialGradient>\n");
    out += QStringLiteral("  </defs>\n");
    // The body's subpaths are closed explicitly with " Z".
    const QString bodyData = svgPathData(body) + QStringLiteral(" Z");
    out += QStringLiteral("  <path fill=\"url(#brand)\" d=\"%1\"/>\n").arg(bodyData);
    // The same body is filled again, with the highlight over the brand fill.
    out += QStringLiteral("  <path fill=\"url(#highlight)\" d=\"%1\"/>\n").arg(bodyData);
    out += QStringLiteral("  <path fill=\"none\" stroke=\"#ffffff\" stroke-width=\"%1\" stroke-linecap=\"round\" "
                          "stroke-linejoin=\"round\" d=\"%2\"/>\n")
               .arg(number(g.strokeWidth), svgPathData(kShape(square.width()).translated(square.topLeft())));
    out += QStringLiteral("</svg>\n");
    return out;
}
