#pragma once

#include "platform/FocusedElement.h"

#include <QString>
#include <optional>

// Pure translations between the accessibility bus's vocabulary and ours, kept apart from the bus
// calls so that they can be tested alone.
namespace AtspiMapping {

struct RoleFacts {
    ElementRole role = ElementRole::other;
    bool secure = false;
};

// `atspiRole` is an AtspiRole value; the states say whether a text is multi-line (a text that says
// neither is a line) and whether a combo box can be typed into.
RoleFacts roleFacts(int atspiRole, bool singleLine, bool multiLine, bool editable);

// The bus counts offsets in code points, our callers in UTF-16 units. `text` is the element's text
// from its start (at least up to the offset); an offset past its end is kept past the end by the
// same amount. A UTF-16 offset inside a surrogate pair counts as the pair's start.
qint64 utf16Offset(const QString& text, qint64 codePointOffset);
qint64 codePointOffset(const QString& text, qint64 utf16Offset);

// Units [from, to) of a text, never with half of a surrogate pair at either end; none when `from`
// lies past the text.
std::optional<QString> wholeCharacters(const QString& text, qint64 from, qint64 to);

// Toolkits that count offsets in UTF-16 units on the bus, whatever the bus says.
bool countsUtf16Units(const QString& toolkitName);

// The first non-empty address among a web document's attributes ("DocURL", else "URI").
QString documentAddress(const QString& docUrl, const QString& uri);

}  // namespace AtspiMapping
