/*
 * Tests how LocalVocabularyStore writes its file when saving fails and when several stores share
 * it. A failed write leaves the previous file whole, logs one line and keeps the change in memory
 * for the next save. Each unreadable file met at startup is copied to a fresh aside name before it
 * is replaced. Every save, delete or promote merges what another store wrote since, without
 * reviving deletions. The fixture routes the reference clock through a hook returning the current
 * value of now, so tests step time between saves.
 */
#include "ScopedHook.h"
#include "TestSupport.h"
#include "VocabularyTestSupport.h"

#include "core/ReferenceClock.h"
#include "text/LocalVocabularyStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>
#include <functional>

namespace {

class VocabularySavesTest : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedHook<std::function<double()>>> clock;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The lambda reads now each time the clock is asked, so assignments later in a test move
        // the time the store sees.
        clock.emplace(&ReferenceClock::setNowForTesting, [this] { return now; });
    }

    QString folder() const { return dir.path() + QStringLiteral("/Kiv"); }
    QString filePath() const { return folder() + QStringLiteral("/vocabulary.json"); }

    // Creates missing parent folders first; the ASSERT ends only this helper, not the calling
    // test.
    void writeFile(const QString& path, const QByteArray& bytes) const
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        // A missing file reads as empty bytes.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static QStringList spellings(const QList<VocabularyEntry>& entries)
    {
        QStringList list;
        for (const VocabularyEntry& entry : entries)
            list.append(entry.corrected);
        return list;
    }
    // Loads through a fresh store, so the result is what a newly started store would find on disk.
    QStringList spellingsOnDisk() const { return spellings(LocalVocabularyStore(folder()).entries()); }

    QTemporaryDir dir;
    double now = 700000000.25;
};

const QByteArray seededFile = R"([
  {"id":"A","original":"Postgres","corrected":"Postgres","confidence":3,"timesApplied":2,"createdAt":1.5,"updatedAt":2.5},
  {"id":"S1","original":"kubernetes","corrected":"kubernetes","confidence":0.3,"timesApplied":0,
   "createdAt":10,"updatedAt":10,"source":"seed"},
  {"id":"S2","original":"Jira","corrected":"Jira","confidence":0.3,"timesApplied":0,
   "createdAt":11,"updatedAt":11,"source":"seed"}
])";

// A full disk shows only when the buffered bytes are flushed; the old file must stay whole.
TEST_F(VocabularySavesTest, FailedSaveKeepsTheFileAndTheEntriesAndLogsOneLine)
{
    LocalVocabularyStore store(folder());
    store.savePreferred(QStringLiteral("Kubernetes"), QStringLiteral("cooper netties"));
    const QByteArray before = readFile(filePath());
    ASSERT_FALSE(before.isEmpty());

    TestSupport::LogCapture log;
    // The first limit refuses any bytes. The second lets a little more than the old file through,
    // which the longer new content still exceeds, so the write fails part way.
    for (const qint64 limit : {qint64(0), qint64(before.size() + 10)}) {
        SCOPED_TRACE(limit);
        TestSupport::FileSizeLimit full(limit);
        store.savePreferred(QStringLiteral("Grafana") + QString::number(limit), QString(200, 'g'));
    }
    EXPECT_EQ(readFile(filePath()), before);
    ASSERT_EQ(log.lines().size(), 2);
    EXPECT_TRUE(log.lines().first().startsWith("[KIV] vocabulary could not be saved — ")) << log.lines().first().toStdString();
    EXPECT_EQ(store.entries().size(), 3) << "memory keeps the changes";
    // Listing hidden files too shows that neither failed save left a partial or temporary file
    // beside the real one.
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList{"vocabulary.json"});

    // An unlimited save writes out the changes that failed before, and logs nothing.
    store.savePreferred(QStringLiteral("Zig"), QString());
    EXPECT_EQ(spellingsOnDisk(), spellings(store.entries()));
    EXPECT_EQ(log.lines().size(), 2);
}

// The words of the first unreadable file must survive a second one.
TEST_F(VocabularySavesTest, EachUnreadableFileKeepsItsOwnCopy)
{
    const QByteArray bad[] = {"[{\"id\":\"first", "[{\"id\":\"second", "not json at all"};
    // Each round opens a store on unreadable bytes and saves, so each set takes the next free
    // aside name. The final file holds only the last store's word, because unreadable files load
    // as empty.
    for (const QByteArray& bytes : bad) {
        writeFile(filePath(), bytes);
        LocalVocabularyStore store(folder());
        store.savePreferred(QStringLiteral("Kubernetes"), QString());
    }
    EXPECT_EQ(readFile(filePath() + ".bad"), bad[0]);
    EXPECT_EQ(readFile(filePath() + ".bad.1"), bad[1]);
    EXPECT_EQ(readFile(filePath() + ".bad.2"), bad[2]);
    EXPECT_EQ(spellingsOnDisk(), QStringList{"Kubernetes"});
}

// Two processes on one file: each save merges what the other wrote since.
TEST_F(VocabularySavesTest, TwoStoresOnOneFileKeepEachOthersChanges)
{
    writeFile(filePath(), seededFile);
    LocalVocabularyStore a(folder());
    LocalVocabularyStore b(folder());
    QSignalSpy bChanged(&b, &LocalVocabularyStore::entriesChanged);

    now = 1000;
    a.savePreferred(QStringLiteral("Grafana"), QString());
    now = 1001;
    b.savePreferred(QStringLiteral("Zig"), QStringLiteral("sig"));
    // New words go to the front, and b's save took in a's earlier word before writing.
    EXPECT_EQ(spellingsOnDisk(), (QStringList{"Zig", "Grafana", "Postgres", "kubernetes", "Jira"}));
    EXPECT_EQ(spellings(b.entries()), spellingsOnDisk()) << "b took in a's word";

    // b still holds entry A in memory from its last save, yet its promotion save leaves A deleted.
    a.deleteEntry(QStringLiteral("A"));
    b.promote(QStringLiteral("Kubernetes"));
    const QList<VocabularyEntry> afterPromote = LocalVocabularyStore(folder()).entries();
    EXPECT_EQ(spellings(afterPromote), (QStringList{"Zig", "Grafana", "kubernetes", "Jira"}))
        << "b's save does not bring back what a deleted";
    // Index 2 is the first seed, now at full confidence.
    EXPECT_EQ(afterPromote[2].confidence, 1.0);

    // a changes nothing of S1, so b's promotion stays; a's relearning of Zig counts.
    now = 2000;
    a.savePreferred(QStringLiteral("zig"), QString());
    const QList<VocabularyEntry> afterRelearn = LocalVocabularyStore(folder()).entries();
    EXPECT_EQ(afterRelearn[0].corrected, "Zig");
    EXPECT_EQ(afterRelearn[0].confidence, 2.0);
    EXPECT_EQ(afterRelearn[0].misheard, std::optional<QString>("sig"));
    EXPECT_EQ(afterRelearn[2].confidence, 1.0) << "a kept b's promotion";

    // Both learn the same new word: one entry, the higher count.
    now = 3000;
    // Two learnings in a give confidence 2 and one application, while b learns the word once; the
    // merged file keeps a's entry with those counts.
    a.savePreferred(QStringLiteral("Helm"), QString());
    a.savePreferred(QStringLiteral("Helm"), QString());
    b.savePreferred(QStringLiteral("helm"), QString());
    const QList<VocabularyEntry> merged = LocalVocabularyStore(folder()).entries();
    EXPECT_EQ(spellings(merged), (QStringList{"Helm", "Zig", "Grafana", "kubernetes", "Jira"}));
    EXPECT_EQ(merged[0].confidence, 2.0);
    EXPECT_EQ(merged[0].timesApplied, 1);
    EXPECT_EQ(spellings(b.entries()), spellings(merged));

    // A delete in b of an entry a no longer touches sticks when a saves again.
    const QString grafana = merged[2].id;
    b.deleteEntry(grafana);
    a.savePreferred(QStringLiteral("Nginx"), QString());
    EXPECT_EQ(spellingsOnDisk(), (QStringList{"Nginx", "Helm", "Zig", "kubernetes", "Jira"}));
    // Only a lower bound on b's change signals is checked.
    EXPECT_GE(bChanged.count(), 4);
}

// A delete that removes nothing here still tells observers when the other writer's entries came in.
TEST_F(VocabularySavesTest, DeleteSignalsWhenTheMergeChangedTheList)
{
    LocalVocabularyStore a(folder());
    LocalVocabularyStore b(folder());
    a.savePreferred(QStringLiteral("Grafana"), QString());
    QSignalSpy changed(&b, &LocalVocabularyStore::entriesChanged);
    // The repeat sees the same file again, so b's list does not change and no signal follows.
    b.deleteEntry(QStringLiteral("nobody"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(spellings(b.entries()), QStringList{"Grafana"});
    b.deleteEntry(QStringLiteral("nobody"));
    EXPECT_EQ(changed.count(), 1) << "nothing new the second time";
}

}  // namespace
