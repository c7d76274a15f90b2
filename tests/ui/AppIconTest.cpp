/*
 * Checks the application icon's scalable and pixel forms against the painted logo's geometry and
 * brand colours. The SVG text is parsed by readers kept here: readSvg pulls out the view box,
 * linear gradient stops and path attributes, and readPathData rebuilds each path. expectSamePath
 * then compares the rebuilt path element by element with the painter paths the theme code builds.
 * The pixel images are sampled at fractions of the mark's square, and the area they cover is
 * measured.
 */
#include "ui/theme/AppIcon.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/Painting.h"
#include "ui/theme/Theme.h"

#include <QPainterPath>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

namespace {

// Reads SVG path data (absolute M, L, C and Z only) back into a painter path. Independent of
// the writer on purpose.
QPainterPath readPathData(const QString& data)
{
    QPainterPath path;
    // The lookahead splits before each command letter and keeps the letter in its token, and runs
    // of spaces or commas also split: "M1 2L3,4Z" gives "M1", "2", "L3", "4" and "Z".
    const QStringList tokens = data.split(QRegularExpression(QStringLiteral("(?=[MLCZ])|[ ,]+")), Qt::SkipEmptyParts);
    QChar command;
    QList<double> numbers;
    // Emits the pending command once its numbers are in. Each letter must carry exactly one set of
    // coordinates, so "L1 2 3 4" counts as malformed. A mismatch records a failure but lets the
    // test go on, and the null command before the first letter emits nothing.
    auto flush = [&] {
        if (command == QLatin1Char('M') && numbers.size() == 2)
            path.moveTo(numbers[0], numbers[1]);
        else if (command == QLatin1Char('L') && numbers.size() == 2)
            path.lineTo(numbers[0], numbers[1]);
        else if (command == QLatin1Char('C') && numbers.size() == 6)
            path.cubicTo(numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]);
        else if (command == QLatin1Char('Z') && numbers.isEmpty())
            path.closeSubpath();
        else if (!command.isNull())
            ADD_FAILURE() << "malformed command " << QString(command).toStdString() << " with " << numbers.size()
                          << " numbers";
        numbers.clear();
    };
    for (const QString& token : tokens) {
        // A number glued to its letter by the split, as in "L3", becomes the command's first
        // number.
        if (token.size() >= 1 && QStringLiteral("MLCZ").contains(token[0])) {
            flush();
            command = token[0];
            if (token.size() > 1)
                numbers << token.mid(1).toDouble();
        } else {
            bool ok = false;
            numbers << token.toDouble(&ok);
            // A token that is not a number still adds 0 to the list, so the failure names the
            // token and the count check in flush sees it too.
            EXPECT_TRUE(ok) << token.toStdString();
        }
    }
    // Emits the last command, typically the trailing Z, which has no following letter to trigger
    // flush.
    flush();
    return path;
}

void expectSamePath(const QPainterPath& actual, const QPainterPath& expected)
{
    // A fatal assertion here returns only from this helper, so the caller's loop goes on to the
    // next path.
    ASSERT_EQ(actual.elementCount(), expected.elementCount());
    for (int i = 0; i < expected.elementCount(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual.elementAt(i).type, expected.elementAt(i).type);
        // Coordinates pass through text, so they are compared within 1e-3 rather than exactly.
        EXPECT_NEAR(actual.elementAt(i).x, expected.elementAt(i).x, 1e-3);
        EXPECT_NEAR(actual.elementAt(i).y, expected.elementAt(i).y, 1e-3);
    }
}

// A missing attribute reads as an empty string, or as 0 for the stroke width.
struct SvgPath {
    QString fill;
    QString stroke;
    double strokeWidth = 0;
    QString data;
};

struct SvgDocument {
    QString viewBox;
    QStringList linearStops;
    QList<SvgPath> paths;
};

SvgDocument readSvg(const QString& text)
{
    SvgDocument doc;
    QXmlStreamReader xml(text);
    // Set only between a linearGradient's start and end tags, so stop colours from any other
    // element are skipped and linearStops keeps document order.
    bool inLinear = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const auto a = xml.attributes();
            if (xml.name() == QLatin1String("svg"))
                doc.viewBox = a.value(QLatin1String("viewBox")).toString();
            else if (xml.name() == QLatin1String("linearGradient"))
                inLinear = true;
            else if (xml.name() == QLatin1String("stop") && inLinear)
                doc.linearStops << a.value(QLatin1String("stop-color")).toString();
            else if (xml.name() == QLatin1String("path"))
                doc.paths << SvgPath{a.value(QLatin1String("fill")).toString(), a.value(QLatin1String("stroke")).toString(),
                    a.value(QLatin1String("stroke-width")).toDouble(), a.value(QLatin1String("d")).toString()};
        } else if (xml.isEndElement() && xml.name() == QLatin1String("linearGradient")) {
            inLinear = false;
        }
    }
    // A parse error ends the loop early, and this check reports it instead of letting a partial
    // document pass.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return doc;
}

TEST(AppIcon, PathDataReadsBackAsTheSamePath)
{
    const QRectF square = AppIcon::markSquare(128);
    // The logo's outline, the letter moved onto the square, and a small rectangle at a negative,
    // fractional position so that signs and decimals go through the writer.
    const QList<QPainterPath> paths = {
        Painting::continuousRoundedRect(square, kivMarkGeometry(square.width()).cornerRadius),
        kShape(square.width()).translated(square.topLeft()),
        Painting::continuousRoundedRect(QRectF(-3.25, 0.5, 10, 7), 2),
    };
    for (const QPainterPath& path : paths) {
        SCOPED_TRACE(AppIcon::svgPathData(path).toStdString());
        expectSamePath(readPathData(AppIcon::svgPathData(path)), path);
    }
}

// The scalable icon is the painted logo: the same outline, letter, stroke and brand colours.
TEST(AppIcon, ScalableIconDrawsTheLogosGeometry)
{
    for (int size : {48, 128, 512}) {
        SCOPED_TRACE(size);
        const SvgDocument doc = readSvg(AppIcon::svg(size));
        EXPECT_EQ(doc.viewBox, QStringLiteral("0 0 %1 %1").arg(size));
        const QRectF square = AppIcon::markSquare(size);
        const KivMarkGeometry g = kivMarkGeometry(square.width());
        // Order matters: the brand-filled outline, the highlight, then the letter stroked in
        // white. The highlight's geometry is not compared.
        ASSERT_EQ(doc.paths.size(), 3);
        EXPECT_EQ(doc.paths[0].fill, QStringLiteral("url(#brand)"));
        expectSamePath(readPathData(doc.paths[0].data), Painting::continuousRoundedRect(square, g.cornerRadius));
        EXPECT_EQ(doc.paths[1].fill, QStringLiteral("url(#highlight)"));
        EXPECT_EQ(doc.paths[2].fill, QStringLiteral("none"));
        EXPECT_EQ(doc.paths[2].stroke, QStringLiteral("#ffffff"));
        EXPECT_NEAR(doc.paths[2].strokeWidth, g.strokeWidth, 1e-3);
        expectSamePath(readPathData(doc.paths[2].data), kShape(square.width()).translated(square.topLeft()));
        QStringList stops;
        // The expected stops are the kiv theme's gradient colours, resolved with false, as colour
        // names in the theme's order.
        for (const AdaptiveColor& c : Theme::theme(ThemeID::kiv).gradientStops())
            stops << c.resolve(false).name();
        EXPECT_EQ(doc.linearStops, stops);
    }
}

// The largest per-channel difference, with alpha ignored: (250, 245, 255) against white gives 10.
int distance(QRgb a, QColor b)
{
    return std::max({std::abs(qRed(a) - b.red()), std::abs(qGreen(a) - b.green()), std::abs(qBlue(a) - b.blue())});
}

TEST(AppIcon, PixelIconsShowTheLetterOnTheBrandSquare)
{
    const Theme theme = Theme::theme(ThemeID::kiv);
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        SCOPED_TRACE(size);
        // Converted so that pixel() and qAlpha read straight ARGB values whatever format the icon
        // comes in.
        const QImage image = AppIcon::image(size).convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(size, size));
        const QRectF square = AppIcon::markSquare(size);
        // Maps fractions of the mark's square to the pixel that contains that point, by flooring.
        auto at = [&](double x, double y) {
            return image.pixel(qFloor(square.left() + x * square.width()), qFloor(square.top() + y * square.height()));
        };
        // Outside the rounded square: nothing.
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(image.pixel(size - 1, size - 1)), 0);
        EXPECT_EQ(qAlpha(at(0.02, 0.02)), 0) << "the corner is rounded";
        // The stem of the letter, white on the square.
        EXPECT_EQ(qAlpha(at(0.35, 0.62)), 255);
        EXPECT_LE(distance(at(0.35, 0.62), Qt::white), 40);
        // Near the far corner, away from the letter and the highlight: the gradient's last colour.
        if (size >= 32) {
            EXPECT_EQ(qAlpha(at(0.85, 0.8)), 255);
            EXPECT_LE(distance(at(0.85, 0.8), theme.gradientStops()[2].resolve(false)), 40);
        }
        // The square fills its place: what is mostly covered spans the mark's square, to a pixel.
        QRect covered;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                if (qAlpha(image.pixel(x, y)) >= 128)
                    covered |= QRect(x, y, 1, 1);
        const QRectF expected = square;
        EXPECT_NEAR(covered.left(), expected.left(), 1.0);
        EXPECT_NEAR(covered.top(), expected.top(), 1.0);
        // QRect's right() is its last pixel, so adding 1 gives the exclusive edge that QRectF's
        // right() means: a span of pixels 8 to 119 compares 120.
        EXPECT_NEAR(covered.right() + 1, expected.right(), 1.0);
        EXPECT_NEAR(covered.bottom() + 1, expected.bottom(), 1.0);
    }
}

}  // namespace
