#pragma once

#include "text/VocabularyCorrection.h"

#include <QList>
#include <QString>
#include <QStringList>

// Finds where the user replaced exactly one word by exactly one other word between the text that
// was inserted and what the field holds now.
class VocabularyDiff {
public:
    // Pieces between white space; one leading "-" of a piece is dropped, empty pieces are dropped.
    static QStringList tokenize(const QString& text);
    // The token lowercased, letters only.
    static QString letterForm(const QString& token);
    // Single-word replacements in text order. Quadratic in the number of words: callers bound
    // the length of the texts they pass.
    static QList<VocabularyCorrection> corrections(const QString& original, const QString& edited);
};
