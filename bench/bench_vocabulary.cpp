// Learned-vocabulary costs met after each dictation: diffing the inserted text against the
// field, and the per-transcript lookups over the stored entries.
#include "text/LocalVocabularyStore.h"
#include "text/VocabularyDiff.h"
#include "text/VocabularySeeding.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <QTemporaryDir>
#include <random>

namespace {

// Thirty-five words, some carrying punctuation ("John,", "lunch.") and some non-ASCII letters, so
// the diff and the lookups meet both.
const QStringList pool{"the", "meeting", "is", "moved", "to", "Thursday", "because", "Kubernetes", "cluster", "upgrade",
    "needs", "another", "review", "from", "John,", "and", "we", "should", "ask", "about", "Grafana", "dashboards",
    "before", "lunch.", "Please", "send", "notes", "after", "it", "with", "résumé", "details", "for", "Łódź", "office"};

// A fixed seed makes the same list on every run. Seeds 7 and 11 below give the edited text and the
// transcript different words.
QStringList words(int count, unsigned seed)
{
    std::mt19937 random(seed);
    QStringList out;
    for (int i = 0; i < count; ++i)
        out.append(pool[static_cast<int>(random() % pool.size())]);
    return out;
}

// 200 words, and the same text with a few single words replaced and one word inserted.
std::pair<QString, QString> texts()
{
    QStringList inserted = words(200, 7);
    QStringList edited = inserted;
    // The four words are replaced before the insertion, so 120 and 180 count positions in the
    // original 200 words. The edited text has 201 words.
    for (int i : {10, 55, 120, 180})
        edited[i] = QStringLiteral("Corrected%1").arg(i);
    edited.insert(90, QStringLiteral("really"));
    return {inserted.join(' '), edited.join(' ')};
}

QList<VocabularyEntry> entries(int count)
{
    QList<VocabularyEntry> list;
    for (int i = 0; i < count; ++i) {
        VocabularyEntry entry;
        entry.id = QString::number(i);
        entry.corrected = entry.original = QStringLiteral("Term%1").arg(i);
        // The misheard form carries a leading space and a trailing tab, so the lookups also deal
        // with untrimmed stored text.
        entry.misheard = QStringLiteral(" term %1\t").arg(i);
        // Every fifth entry has confidence 0.4 and the rest 1, 2 or 3 by i % 3. Entry 4 gets 1 + 1
        // = 2.0 and entry 5 gets 0.4, so the entries fall on both sides of the 1.0 passed below.
        entry.confidence = i % 5 == 0 ? 0.4 : 1.0 + i % 3;
        entry.source = i % 7 == 0 ? QStringLiteral("seed") : VocabularyEntry::learnedSource;
        list.append(entry);
    }
    return list;
}

void BM_Corrections200Words(benchmark::State& state)
{
    const auto [inserted, edited] = texts();
    for (auto _ : state)
        benchmark::DoNotOptimize(VocabularyDiff::corrections(inserted, edited));
}
BENCHMARK(BM_Corrections200Words)->Unit(benchmark::kMicrosecond);

void BM_Replacements500Entries(benchmark::State& state)
{
    const QList<VocabularyEntry> list = entries(500);
    for (auto _ : state)
        benchmark::DoNotOptimize(LocalVocabularyStore::replacements(list, 1.0));
}
BENCHMARK(BM_Replacements500Entries)->Unit(benchmark::kMicrosecond);

void BM_SeedsToPromote200Words500Entries(benchmark::State& state)
{
    const QList<VocabularyEntry> list = entries(500);
    QStringList transcriptWords = words(200, 11);
    // Entry 35 is a seed (35 % 7 == 0) with confidence 0.4 (35 % 5 == 0). Placing its lower-cased
    // form in the transcript gives the lookup one seed word to find among 200.
    transcriptWords[42] = QStringLiteral("term35");
    const QString transcript = transcriptWords.join(' ');
    for (auto _ : state)
        benchmark::DoNotOptimize(VocabularySeeding::seedsToPromote(transcript, list, 1.0));
}
BENCHMARK(BM_SeedsToPromote200Words500Entries)->Unit(benchmark::kMicrosecond);

void BM_PromptTerms500Entries(benchmark::State& state)
{
    const QList<VocabularyEntry> list = entries(500);
    for (auto _ : state)
        benchmark::DoNotOptimize(VocabularySeeding::promptTerms(list, 1.0, 40));
}
BENCHMARK(BM_PromptTerms500Entries)->Unit(benchmark::kMicrosecond);

}  // namespace

// A save of a large vocabulary: one learned word more (or again) in a store of 5 000 entries,
// which rewrites the whole file.
void BM_Save5000Entries(benchmark::State& state)
{
    QTemporaryDir dir;
    {
        QJsonArray array;
        for (const VocabularyEntry& entry : entries(5000))
            array.append(entry.toJson());
        QFile file(dir.filePath(QStringLiteral("vocabulary.json")));
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
    }
    LocalVocabularyStore store(dir.path());
    int round = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(store.savePreferred(QStringLiteral("Learned%1").arg(round++ % 50), QString()));
    // The count is read after the loop, so it includes whatever the saves added.
    state.SetLabel(std::to_string(store.entries().size()) + " entries");
}
BENCHMARK(BM_Save5000Entries)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
