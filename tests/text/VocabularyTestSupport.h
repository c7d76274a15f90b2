/*
 * Gives gtest a readable print of a VocabularyCorrection and builds VocabularyEntry values whose
 * original and corrected text are the same, so a test sets only text, confidence and source.
 */
#pragma once

#include "text/VocabularyCorrection.h"
#include "text/VocabularyEntry.h"

#include "QtPrinters.h"

#include <QString>
#include <ostream>

inline void PrintTo(const VocabularyCorrection& c, std::ostream* os)
{
    *os << '{' << c.original.toStdString() << " -> " << c.corrected.toStdString() << " in '"
        << c.context.toStdString() << "'}";
}

// A stored entry with the fields the tests vary; the rest are fixed.
inline VocabularyEntry makeEntry(const QString& corrected, double confidence, const QString& source = QStringLiteral("learned"))
{
    VocabularyEntry entry;
    // The id follows from the text, so makeEntry("teh", 0.9) gets the id "ID-teh", and two entries
    // with the same text share an id.
    entry.id = QStringLiteral("ID-") + corrected;
    entry.original = corrected;
    entry.corrected = corrected;
    entry.confidence = confidence;
    entry.source = source;
    return entry;
}
