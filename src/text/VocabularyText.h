#pragma once

#include "text/TextKit.h"

#include <QString>
#include <QStringList>

// Character-level helpers of the vocabulary rules. A character is a user-perceived character
// (extended grapheme cluster), tested by the properties of its first code point.
namespace VocabularyText {

// Splits at every character for which isSeparator holds; empty pieces are dropped.
QStringList splitCharacters(const QString& text, TextKit::CodePointTest isSeparator);
// Only the characters for which keep holds, in order.
QString keepCharacters(const QString& text, TextKit::CodePointTest keep);

bool isNotAlphabetic(char32_t c);
bool isNotAlphabeticOrNumeric(char32_t c);

}  // namespace VocabularyText
