#pragma once

#include "text/VocabularyEntry.h"

#include <QList>
#include <QString>
#include <QStringList>

// Chooses the stored spellings handed to recognition as hints, and the seed entries a transcript
// confirms. Seed entries are those whose source is not "learned"; they only come from the file.
class VocabularySeeding {
public:
    // At most limit spellings, distinct ignoring case: confident learned spellings first (at or
    // above applyThreshold), then every other entry, each group in store order.
    static QStringList promptTerms(const QList<VocabularyEntry>& entries, double applyThreshold, int limit);
    // The spellings of the seed entries below applyThreshold that occur as a whole word in the
    // transcript (ignoring case), in store order.
    static QStringList seedsToPromote(const QString& transcript, const QList<VocabularyEntry>& entries,
        double applyThreshold);
};
