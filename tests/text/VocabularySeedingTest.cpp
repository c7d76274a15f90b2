/*
 * Tests VocabularySeeding: promptTerms picks spellings to offer as prompt hints, and
 * seedsToPromote finds low seed entries whose spelling a transcript contains as a whole word.
 */
#include "VocabularyTestSupport.h"

#include "text/VocabularySeeding.h"

#include <gtest/gtest.h>

namespace {

TEST(VocabularySeedingTest, PromptTermsPutConfidentLearnedSpellingsFirst)
{
    // promptTerms first takes learned entries at or above the threshold in store order. It then
    // takes every other entry in store order, seeds included whatever their confidence, skipping
    // any spelling already taken case-insensitively. At 1.0 the early "Tentative" is dropped
    // because "TENTATIVE" was taken in the first pass.
    const QList<VocabularyEntry> entries{
        makeEntry("Seedling", 0.2, "seed"),
        makeEntry("Tentative", 0.5),
        makeEntry("Kubernetes", 1.0),
        makeEntry("Grafana", 3.0),
        makeEntry("SeedAtOne", 1.0, "seed"),
        makeEntry("kubernetes", 2.0),
        makeEntry("TENTATIVE", 1.0),
    };
    EXPECT_EQ(VocabularySeeding::promptTerms(entries, 1.0, 40),
        (QStringList{"Kubernetes", "Grafana", "TENTATIVE", "Seedling", "SeedAtOne"}));
    // The limit cuts the combined list: two leaves only the first pass, and zero leaves nothing.
    EXPECT_EQ(VocabularySeeding::promptTerms(entries, 1.0, 2), (QStringList{"Kubernetes", "Grafana"}));
    EXPECT_EQ(VocabularySeeding::promptTerms(entries, 2.5, 40),
        (QStringList{"Grafana", "Seedling", "Tentative", "Kubernetes", "SeedAtOne"}));
    EXPECT_TRUE(VocabularySeeding::promptTerms(entries, 1.0, 0).isEmpty());
    EXPECT_TRUE(VocabularySeeding::promptTerms({}, 1.0, 40).isEmpty());
}

TEST(VocabularySeedingTest, PromptTermsStopAtTheLimitInStoreOrder)
{
    QList<VocabularyEntry> entries;
    QStringList spellings;
    for (int i = 0; i < 100; ++i) {
        spellings.append(QStringLiteral("Term%1x").arg(i));
        entries.append(makeEntry(spellings.last(), 1.0));
    }
    EXPECT_EQ(VocabularySeeding::promptTerms(entries, 1.0, 40), spellings.mid(0, 40));
}

TEST(VocabularySeedingTest, SeedsToPromoteFindsLowSeedsSpokenAsWholeWords)
{
    // Only non-learned entries strictly below the threshold count, so at 0.3 the 0.3 seeds drop
    // out and only the 0.1 one remains. Matching is whole-word and case-insensitive, and results
    // keep the stored spelling in store order. Of two entries with one spelling, only the one
    // below the threshold is returned.
    const QList<VocabularyEntry> entries{
        makeEntry("kubernetes", 0.3, "seed"),
        makeEntry("Grafana", 1.0, "seed"),        // already at the threshold
        makeEntry("Postgres", 0.3),               // learned: never promoted
        makeEntry("k8s", 0.1, "import"),          // any source but "learned" is a seed
        makeEntry("Visual Studio", 0.3, "seed"),  // several words are never found
        makeEntry("node.js", 0.3, "seed"),        // inner punctuation neither
        makeEntry("Jira", 0.3, "seed"),           // not in the transcript
        makeEntry("Ubernet", 0.3, "seed"),        // only a part of a word
        makeEntry("Grafana", 0.5, "seed"),
    };
    const QString transcript = QStringLiteral("We use Kubernetes, obviously: K8S with Grafana on Visual Studio node.js kubernetes.");
    EXPECT_EQ(VocabularySeeding::seedsToPromote(transcript, entries, 1.0), (QStringList{"kubernetes", "k8s", "Grafana"}));
    EXPECT_EQ(VocabularySeeding::seedsToPromote(transcript, entries, 0.3), (QStringList{"k8s"}));
    EXPECT_TRUE(VocabularySeeding::seedsToPromote(QString(), entries, 1.0).isEmpty());
    EXPECT_EQ(VocabularySeeding::seedsToPromote(QStringLiteral("ÜBER caf\u00e9"),
                  {makeEntry(QStringLiteral("über"), 0.3, "seed"), makeEntry(QStringLiteral("Caf\u00c9"), 0.3, "seed")}, 1.0),
        (QStringList{QStringLiteral("über"), QStringLiteral("Caf\u00c9")}));
}

}  // namespace
