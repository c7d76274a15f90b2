#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The symbol names the views use, each drawn as one glyph of the bundled Material Icons font.
namespace Symbols {

// The glyph's code point; none for a name the table does not know.
std::optional<char32_t> codePoint(const QString& name);
// The text to draw for a name; the generic text symbol for an unknown one.
QString glyph(const QString& name);
QStringList names();

}  // namespace Symbols
