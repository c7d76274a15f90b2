#pragma once

#include "text/TextKit.h"

#include <QString>
#include <QStringList>

// Character tests of the vocabulary rules, for TextKit's character-level splitting.
namespace VocabularyText {

bool isNotAlphabetic(char32_t c);
bool isNotAlphabeticOrNumeric(char32_t c);

}  // namespace VocabularyText
