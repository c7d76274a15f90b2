/*
 * Chooses vocabulary spellings for speech recognition and finds seed entries that a transcript
 * confirms. promptTerms puts confident learned entries ahead of all others and keeps the first
 * spelling of each case-folded form, up to a limit. seedsToPromote finds seed entries below the
 * threshold whose spelling appears as a word of the transcript. Both only read the entry list, and
 * both compare spellings through TextKit::toLower.
 */
#include "text/VocabularySeeding.h"

#include "text/TextKit.h"
#include "text/VocabularyText.h"

#include <QSet>

QStringList VocabularySeeding::promptTerms(const QList<VocabularyEntry>& entries, double applyThreshold, int limit)
{
    auto isConfidentLearned = [applyThreshold](const VocabularyEntry& entry) {
        return entry.isLearned() && entry.confidence >= applyThreshold;
    };
    // Pointers into entries keep the two-pass order without copying any entry; they stay valid for
    // the whole call because entries is const here.
    QList<const VocabularyEntry*> ordered;
    ordered.reserve(entries.size());
    for (const VocabularyEntry& entry : entries) {
        if (isConfidentLearned(entry))
            ordered.append(&entry);
    }
    // The second pass takes everything the first left out: seed entries and learned entries below
    // the threshold, still in store order.
    for (const VocabularyEntry& entry : entries) {
        if (!isConfidentLearned(entry))
            ordered.append(&entry);
    }

    QStringList terms;
    QSet<QString> taken;
    for (const VocabularyEntry* entry : std::as_const(ordered)) {
        // A limit of zero or less returns an empty list, because the check runs before the first
        // term is taken.
        if (terms.size() >= limit)
            break;
        const QString key = TextKit::toLower(entry->corrected);
        // For example, "Qt" ranked before "QT": both fold to the same key, so only "Qt" is kept,
        // with its own casing.
        if (taken.contains(key))
            continue;
        taken.insert(key);
        terms.append(entry->corrected);
    }
    return terms;
}

QStringList VocabularySeeding::seedsToPromote(const QString& transcript, const QList<VocabularyEntry>& entries,
    double applyThreshold)
{
    QStringList found;
    QSet<QString> words;
    bool wordsSplit = false;
    for (const VocabularyEntry& entry : entries) {
        // Written as a negated less-than, so an entry whose confidence is NaN is skipped along
        // with those at or above the threshold.
        if (entry.isLearned() || !(entry.confidence < applyThreshold))
            continue;
        // Only split the transcript when there is a candidate; most stores hold no seeds.
        if (!wordsSplit) {
            const QStringList pieces = TextKit::splitCharacters(TextKit::toLower(transcript),
                VocabularyText::isNotAlphabeticOrNumeric);
            words = QSet<QString>(pieces.begin(), pieces.end());
            wordsSplit = true;
        }
        // Nothing removes duplicates here, so two seed entries with the same spelling both append
        // it.
        if (words.contains(TextKit::toLower(entry.corrected)))
            found.append(entry.corrected);
    }
    return found;
}
