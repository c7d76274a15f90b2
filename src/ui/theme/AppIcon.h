#pragma once

#include <QImage>
#include <QRectF>
#include <QString>

// The application's icon for the desktop's menus and docks: the logo as the views paint it, in
// the default theme's light colours, without its shadow, a sixteenth of the size inside its square.
namespace AppIcon {

// Where the logo's square sits in an icon of the given size.
QRectF markSquare(double size);
// The icon at a pixel size.
QImage image(int size);
// The same drawing as an SVG document of the given nominal size, for scalable icon themes.
QString svg(int size);
// SVG path data of a painter path ("M x y L x y C ...").
QString svgPathData(const QPainterPath& path);

}  // namespace AppIcon
