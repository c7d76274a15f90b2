#pragma once

#include "ui/theme/Theme.h"

#include <QBrush>
#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QString>

class QPainter;
class QImage;

// Drawing helpers shared by the views.
namespace Painting {

// A rounded rectangle whose corners ease into the sides (a squircle-like outline).
QPainterPath continuousRoundedRect(const QRectF& rect, double radius);
QPainterPath capsule(const QRectF& rect);

// The theme's three-stop brand gradient from the top-leading to the bottom-trailing corner.
QLinearGradient brandGradient(const QRectF& rect, const Theme& theme, bool dark, double opacity = 1.0);

// One symbol glyph at a pixel size, its ink centred in box.
void drawSymbol(QPainter& painter, const QRectF& box, const QString& symbolName, double pixelSize, const QBrush& brush);

// A soft shadow of a shape: the shape filled with color, blurred by radius and moved by offset.
// The last few shadows are kept, so a card repainted at the same size and colours blurs nothing.
void drawShadow(QPainter& painter, const QPainterPath& shape, const QColor& color, double radius, QPointF offset);
// Drops this thread's kept shadows (a test counts the blurs of a cold start).
void forgetShadows();
// A blurred stroke of a shape (glows and rims).
void drawBlurredStroke(QPainter& painter, const QPainterPath& shape, const QBrush& brush, double width, double blurRadius);

// The contrast ratio of two opaque colours (1 to 21), from their relative luminance.
double contrastRatio(const QColor& a, const QColor& b);
// A text colour as it shows over an opaque background (its alpha laid over it), moved towards
// black or white just enough to read at `minimum` against it; unchanged when it already does.
QColor readableOn(const QColor& ink, const QColor& background, double minimum = 4.5);

// Three box-blur passes over a premultiplied ARGB image, close to a Gaussian of that radius.
void blur(QImage& image, double radius);
// How many images blur() has blurred in this process (tests count the work a view does).
quint64 blurCount();

}  // namespace Painting
