/*
 * Word-separator predicates for TextKit splitting; true marks a character that ends a word.
 */
#include "text/VocabularyText.h"

bool VocabularyText::isNotAlphabetic(char32_t c) { return !TextKit::isAlphabetic(c); }

bool VocabularyText::isNotAlphabeticOrNumeric(char32_t c) { return !TextKit::isAlphabetic(c) && !TextKit::isNumeric(c); }
