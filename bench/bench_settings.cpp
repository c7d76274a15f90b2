// Opening the settings sections that list stored data: from creating the section to its first
// painted frame, with the list read from the store.
#include "core/JsonFile.h"
#include "system/TranscriptionLog.h"
#include "text/LocalVocabularyStore.h"
#include "ui/settings/LogsSection.h"
#include "ui/settings/VocabularySection.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QListView>
#include <QTemporaryDir>

namespace {

// Shows the section, lets its load run, and paints one frame.
template <typename Section>
void openAndPaint(Section& section)
{
    section.resize(632, 520);
    section.show();
    QCoreApplication::processEvents();
    QImage frame(section.size(), QImage::Format_ARGB32_Premultiplied);
    section.render(&frame);
    benchmark::DoNotOptimize(frame.bits());
}

void BM_OpenVocabulary(benchmark::State& state)
{
    const int count = int(state.range(0));
    QTemporaryDir dir;
    QJsonArray array;
    for (int i = 0; i < count; ++i) {
        VocabularyEntry e;
        e.id = QStringLiteral("ID-%1").arg(i);
        e.original = QStringLiteral("heard %1").arg(i);
        e.corrected = i % 3 == 0 ? QStringLiteral("Word%1").arg(i) : QStringLiteral("שלום %1").arg(i);
        e.confidence = 1 + i % 4;
        array.append(e.toJson());
    }
    // One entry with a 100 000-character spelling among them.
    QJsonObject huge = array.at(0).toObject();
    huge["corrected"] = QString(100000, QLatin1Char('k'));
    array[0] = huge;
    JsonFile::writeBytes(dir.filePath("vocabulary.json"), QJsonDocument(array).toJson());
    LocalVocabularyStore store(dir.path());
    for (auto _ : state) {
        VocabularySection section(store, Theme::theme(ThemeID::kiv), false);
        openAndPaint(section);
        if (section.list()->model()->rowCount() != count)
            state.SkipWithError("not every entry was listed");
    }
    state.counters["entries"] = count;
}
BENCHMARK(BM_OpenVocabulary)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// A log file of count entries; every 50th holds about 100 000 characters.
QString writeLog(const QTemporaryDir& dir, int count)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i) {
        TranscriptionLogEntry e{QStringLiteral("ID-%1").arg(i), 800000000.0 - i * 90, QStringLiteral("Plain"),
            QStringLiteral("so I was thinking we could move the meeting to Thursday %1").arg(i),
            QStringLiteral("So I was thinking we could move the meeting to Thursday %1.").arg(i), -0.2};
        if (i % 50 == 0)
            e.captured = QStringLiteral("a very long dictation ").repeated(4600);
        array.append(e.toJson());
    }
    const QString path = dir.filePath("transcription-log.json");
    JsonFile::writeBytes(path, QJsonDocument(array).toJson());
    return path;
}

void BM_OpenLogs(benchmark::State& state)
{
    const int count = int(state.range(0));
    QTemporaryDir dir;
    const QString path = writeLog(dir, count);
    for (auto _ : state) {
        // The log is read when it is first used, as at the first opening of the section.
        TranscriptionLog log(path);
        LogsSection section(log, Theme::theme(ThemeID::kiv), false);
        openAndPaint(section);
        benchmark::DoNotOptimize(section.entries().size());
    }
    state.counters["fileEntries"] = count;
}
BENCHMARK(BM_OpenLogs)->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond);

// The part of opening the Logs section spent reading the file, for comparison.
void BM_ReadLogFile(benchmark::State& state)
{
    const int count = int(state.range(0));
    QTemporaryDir dir;
    const QString path = writeLog(dir, count);
    for (auto _ : state) {
        TranscriptionLog log(path);
        benchmark::DoNotOptimize(log.entries().size());
    }
}
BENCHMARK(BM_ReadLogFile)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QTemporaryDir home;
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(variable, home.path().toUtf8());
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
