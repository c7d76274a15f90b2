#pragma once

#include <QFont>
#include <QString>

// The bundled fonts: Inter for text and Material Icons for symbols. Sizes are in pixels.
namespace BrandFont {

// Registers the bundled font files once; every other function calls it.
void ensureLoaded();

QString textFamily();
QString symbolFamily();

// Inter at a pixel size and weight.
QFont text(double pixelSize, QFont::Weight weight = QFont::Normal);
// Material Icons at a pixel size.
QFont symbol(double pixelSize);

QFont headline();  // 15 px semibold
QFont callout();   // 12 px regular
QFont caption();   // 11 px regular

}  // namespace BrandFont
