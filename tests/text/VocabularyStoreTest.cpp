/*
 * Tests LocalVocabularyStore, which keeps vocabulary entries as a JSON array in a file inside a
 * folder it creates. Learning adds or strengthens an entry, promote lifts seeds, and deleteEntry
 * removes by id; changes are written to disk and announced through entriesChanged. confidentHints
 * and replacements derive lookup tables from the entries. Reading ignores extra keys and nulls but
 * treats any malformed entry as an unreadable file, which the first save keeps aside under a free
 * name. VocabularyEntry's own JSON text is checked against Qt's JSON writer.
 */
#include "ScopedHook.h"
#include "VocabularyTestSupport.h"

#include "TestSupport.h"
#include "core/JsonFile.h"
#include "core/ReferenceClock.h"
#include "text/LocalVocabularyStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>
#include <functional>

namespace {

class VocabularyStoreTest : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedHook<std::function<double()>>> clock;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The hook returns the fixture's now, so stores see a fixed clock that tests can move.
        clock.emplace(&ReferenceClock::setNowForTesting, [this] { return now; });
    }

    QString folder() const { return dir.path() + QStringLiteral("/Kiv"); }
    QString filePath() const { return folder() + QStringLiteral("/vocabulary.json"); }
    // First aside name; when it is taken, names ending in ".1", ".2" and so on are tried.
    QString asidePath() const { return filePath() + QStringLiteral(".bad"); }

    void writeFile(const QString& path, const QByteArray& bytes) const
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QByteArray readFile(const QString& path) const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // A missing or unparsable file yields an empty array, so sizes read as 0.
    QJsonArray fileArray() const { return QJsonDocument::fromJson(readFile(filePath())).array(); }

    QTemporaryDir dir;
    double now = 700000000.25;
};

// Two entries as another source might have written them: one learned (no "source" key) and two
// seeds with the same spelling.
const QByteArray seededFile = R"([
  {"id":"A","original":"Postgres","corrected":"Postgres","confidence":3,"timesApplied":2,
   "createdAt":1.5,"updatedAt":2.5,"misheard":"post grass","context":"instead of post grass"},
  {"id":"S1","original":"kubernetes","corrected":"kubernetes","confidence":0.3,"timesApplied":0,
   "createdAt":10,"updatedAt":10,"source":"seed"},
  {"id":"S2","original":"Kubernetes","corrected":"Kubernetes","confidence":0.3,"timesApplied":0,
   "createdAt":11,"updatedAt":11,"source":"seed"}
])";

TEST_F(VocabularyStoreTest, LearningANewWordStoresOneLearnedEntry)
{
    LocalVocabularyStore store(folder());
    QSignalSpy changed(&store, &LocalVocabularyStore::entriesChanged);

    // A new word gets a fresh id, the spelling as both original and corrected, confidence 1, no
    // applications, the clock time for both stamps and the learned source. The replaced words
    // become misheard and, prefixed with "instead of ", the context.
    const VocabularyEntry entry = store.savePreferred(QStringLiteral("Kubernetes"), QStringLiteral("cooper netties"));

    // Uppercase version-4 UUID text: a 4 opens the third group, and 8, 9, A or B opens the fourth.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"))
                    .match(entry.id)
                    .hasMatch())
        << entry.id.toStdString();
    EXPECT_EQ(entry.original, "Kubernetes");
    EXPECT_EQ(entry.corrected, "Kubernetes");
    EXPECT_EQ(entry.misheard, std::optional<QString>("cooper netties"));
    EXPECT_EQ(entry.context, std::optional<QString>("instead of cooper netties"));
    EXPECT_EQ(entry.confidence, 1.0);
    EXPECT_EQ(entry.timesApplied, 0);
    EXPECT_EQ(entry.createdAt, now);
    EXPECT_EQ(entry.updatedAt, now);
    EXPECT_EQ(entry.source, "learned");
    EXPECT_EQ(store.entries(), QList<VocabularyEntry>{entry});
    EXPECT_EQ(changed.count(), 1);

    const QJsonArray array = fileArray();
    ASSERT_EQ(array.size(), 1);
    const QJsonObject object = array[0].toObject();
    EXPECT_EQ(object.value("id").toString(), entry.id);
    EXPECT_EQ(object.value("misheard").toString(), "cooper netties");
    EXPECT_EQ(object.value("createdAt").toDouble(), now);
    EXPECT_EQ(object.value("source").toString(), "learned");
    // The file is one line, and the mask check shows it is not readable by group or others.
    EXPECT_FALSE(readFile(filePath()).contains('\n')) << "written compactly";
    EXPECT_EQ(QFileInfo(filePath()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
}

TEST_F(VocabularyStoreTest, RelearningRaisesConfidenceAndKeepsSpellingAndPlace)
{
    LocalVocabularyStore store(folder());
    const VocabularyEntry first = store.savePreferred(QStringLiteral("Kubernetes"), QStringLiteral("cooper netties"));
    now += 60;
    store.savePreferred(QStringLiteral("Grafana"), QString());
    now += 60;

    // A case-insensitive match keeps the first spelling, id, creation time and misheard words. It
    // adds 1 to confidence and to timesApplied and stamps the current time.
    const VocabularyEntry again = store.savePreferred(QStringLiteral("kubernetes"), QStringLiteral("cube"));

    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.corrected, "Kubernetes");
    EXPECT_EQ(again.misheard, std::optional<QString>("cooper netties")) << "a different replaced word is not recorded";
    EXPECT_EQ(again.confidence, 2.0);
    EXPECT_EQ(again.timesApplied, 1);
    EXPECT_EQ(again.createdAt, first.createdAt);
    EXPECT_EQ(again.updatedAt, now);
    ASSERT_EQ(store.entries().size(), 2);
    EXPECT_EQ(store.entries()[0].corrected, "Grafana") << "a new word goes to the front";
    EXPECT_EQ(store.entries()[1], again) << "a relearned word keeps its place";

    store.savePreferred(QStringLiteral("KUBERNETES"), QString());
    EXPECT_EQ(store.entries()[1].confidence, 3.0);
    EXPECT_EQ(store.entries()[1].timesApplied, 2);
}

TEST_F(VocabularyStoreTest, RelearningASeedBelowOneLiftsItToAtLeastOne)
{
    writeFile(filePath(), seededFile);
    LocalVocabularyStore store(folder());
    // The first seed matching case-insensitively gets 1 added, taking 0.3 to 1.3, and keeps its
    // seed source.
    store.savePreferred(QStringLiteral("KUBERNETES"), QString());
    EXPECT_EQ(store.entries()[1].confidence, 1.3);
    EXPECT_EQ(store.entries()[1].timesApplied, 1);
    EXPECT_EQ(store.entries()[1].source, "seed");
    EXPECT_EQ(store.entries()[2].confidence, 0.3) << "only the first matching entry";
}

TEST_F(VocabularyStoreTest, EmptyReplacedWordWritesNoContextOrMisheardKeys)
{
    LocalVocabularyStore store(folder());
    // Empty replaced words leave both optionals empty and their keys out of the file.
    const VocabularyEntry entry = store.savePreferred(QStringLiteral("Zig"), QString());
    EXPECT_FALSE(entry.context.has_value());
    EXPECT_FALSE(entry.misheard.has_value());
    const QJsonObject object = fileArray()[0].toObject();
    EXPECT_FALSE(object.contains("context"));
    EXPECT_FALSE(object.contains("misheard"));
}

TEST_F(VocabularyStoreTest, EntriesSurviveWriteAndReadExactly)
{
    // The first store lives in its own scope, so the rereading store starts from the file alone.
    QList<VocabularyEntry> written;
    {
        LocalVocabularyStore store(folder());
        // Stamps with many significant digits, and a small negative value, check that doubles
        // survive the file exactly.
        now = 123456789.123456789;
        store.savePreferred(QStringLiteral("naïve"), QStringLiteral("knave"));
        now = -0.000123;
        store.savePreferred(QStringLiteral("Łódź"), QString());
        // Relearned through a differently cased non-ASCII spelling, so matching must fold case
        // beyond ASCII.
        store.savePreferred(QStringLiteral("łÓdŹ"), QString());
        written = store.entries();
    }
    LocalVocabularyStore reread(folder());
    ASSERT_EQ(reread.entries().size(), 2);
    EXPECT_EQ(reread.entries()[0].corrected, QStringLiteral("Łódź"));
    EXPECT_EQ(reread.entries()[0].confidence, 2.0) << "case-insensitive beyond ASCII";
    EXPECT_EQ(reread.entries()[0].updatedAt, -0.000123);
    EXPECT_EQ(reread.entries()[1].createdAt, 123456789.123456789);
    EXPECT_EQ(reread.entries(), written);
}

// The file is written straight out as text: it must read as exactly the values the JSON writer
// would have written, for awkward strings and numbers alike.
TEST(VocabularyEntryText, ReadsAsTheJsonWritersForm)
{
    QList<VocabularyEntry> entries;
    // Strings cover quotes, backslashes, control characters, DEL, characters beyond the basic
    // plane, a line separator and the empty string. Numbers include tiny, huge, negative and
    // integral values and one past 2^53.
    const QStringList awkward = {QStringLiteral("say \"hi\"\\ back"), QStringLiteral("tab\there\nline\r\b\f"),
                                 QString(QChar(1)) + QChar(0x1f) + QChar(0x7f), QStringLiteral("😀 你好 Łódź"),
                                 QStringLiteral("</script>\u2028"), QString()};
    const double numbers[] = {0.1, 1e-300, 735000000.123456789, -0.000123, 3, -2, 9007199254740993.0, 1e300};
    // Indices rotate through both lists so each entry mixes different values. Odd entries carry
    // context and misheard, entry 2 is a seed, and entry 3 counts 2^60 applications.
    for (int i = 0; i < awkward.size(); ++i) {
        VocabularyEntry e;
        e.id = QStringLiteral("ID-%1").arg(i);
        e.original = awkward[i];
        e.corrected = awkward[(i + 1) % awkward.size()];
        if (i % 2) {
            e.context = QStringLiteral("instead of ") + awkward[i];
            e.misheard = awkward[i];
        }
        e.confidence = numbers[i % std::size(numbers)];
        e.createdAt = numbers[(i + 2) % std::size(numbers)];
        e.updatedAt = numbers[(i + 5) % std::size(numbers)];
        e.timesApplied = i == 3 ? (qint64(1) << 60) : i;
        e.source = i == 2 ? QStringLiteral("seed") : VocabularyEntry::learnedSource;
        entries.append(e);
    }
    QJsonArray expected;
    for (const VocabularyEntry& e : entries)
        expected.append(e.toJson());
    QJsonParseError error{};
    // The hand-written text must parse cleanly, equal Qt's serialisation of each toJson object,
    // and read back through fromJson to the same entries.
    const QJsonDocument read = QJsonDocument::fromJson(VocabularyEntry::toJsonText(entries), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    EXPECT_EQ(read, QJsonDocument(expected));
    for (qsizetype i = 0; i < entries.size(); ++i)
        EXPECT_EQ(VocabularyEntry::fromJson(read.array().at(i)), entries[i]) << i;
    EXPECT_EQ(VocabularyEntry::toJsonText({}), "[]");
}

TEST_F(VocabularyStoreTest, HintsAndReplacementsFollowConfidenceAndSkipUselessMishearings)
{
    const QByteArray file = R"([
      {"id":"1","original":"Kubernetes","corrected":"Kubernetes","misheard":"cooper netties","confidence":1,
       "timesApplied":0,"createdAt":0,"updatedAt":0},
      {"id":"2","original":"Jira","corrected":"Jira","misheard":"gira","confidence":0.5,
       "timesApplied":0,"createdAt":0,"updatedAt":0},
      {"id":"3","original":"Nginx","corrected":"Nginx","misheard":" \t ","confidence":2,
       "timesApplied":0,"createdAt":0,"updatedAt":0},
      {"id":"4","original":"iPhone","corrected":"iPhone","misheard":"IPHONE","confidence":2,
       "timesApplied":0,"createdAt":0,"updatedAt":0},
      {"id":"5","original":"GraphQL","corrected":"GraphQL","misheard":"\u00a0graph cue el\t","confidence":1,
       "timesApplied":0,"createdAt":0,"updatedAt":0},
      {"id":"6","original":"kubernetes","corrected":"K8s","misheard":"Cooper Netties","confidence":1,
       "timesApplied":0,"createdAt":0,"updatedAt":0}
    ])";
    writeFile(filePath(), file);
    LocalVocabularyStore store(folder());
    ASSERT_EQ(store.entries().size(), 6);

    // Hints map the lowercased original to the corrected spelling for entries with confidence at
    // least 1. A later entry with the same key overwrites an earlier one, leaving four keys.
    const QHash<QString, QString> hints = store.confidentHints();
    EXPECT_EQ(hints.value("kubernetes"), "K8s") << "the later entry wins";
    EXPECT_FALSE(hints.contains("jira")) << "confidence below 1";
    EXPECT_EQ(hints.value("iphone"), "iPhone");
    EXPECT_EQ(hints.size(), 4);

    // Replacements key on the trimmed, lowercased misheard words. Entries whose misheard text is
    // blank, or equals the spelling ignoring case, give none. A no-break space trims like other
    // white space, and a later entry overrides an earlier one with the same key.
    const QHash<QString, QString> replacements = LocalVocabularyStore::replacements(store.entries(), 1.0);
    const QHash<QString, QString> expected{{"cooper netties", "K8s"}, {"graph cue el", "GraphQL"}};
    EXPECT_EQ(replacements, expected);
    // Lowering the threshold to 0.5 lets the half-confidence entry in.
    EXPECT_EQ(LocalVocabularyStore::replacements(store.entries(), 0.5).value("gira"), "Jira");
}

TEST_F(VocabularyStoreTest, PromoteRaisesOnlyTheFirstMatchingSeed)
{
    writeFile(filePath(), seededFile);
    LocalVocabularyStore store(folder());
    ASSERT_EQ(store.entries().size(), 3);
    EXPECT_TRUE(store.entries()[0].isLearned()) << "a missing source reads as learned";
    QSignalSpy changed(&store, &LocalVocabularyStore::entriesChanged);

    now = 5000;
    // Promotion lifts the first case-insensitive seed match to 1.0, counts one application, stamps
    // the time and writes the file; the second seed stays at 0.3.
    store.promote(QStringLiteral("KUBERNETES"));
    EXPECT_EQ(store.entries()[1].confidence, 1.0);
    EXPECT_EQ(store.entries()[1].timesApplied, 1);
    EXPECT_EQ(store.entries()[1].updatedAt, 5000);
    EXPECT_EQ(store.entries()[2].confidence, 0.3);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(fileArray()[1].toObject().value("confidence").toDouble(), 1.0);
}

TEST_F(VocabularyStoreTest, PromoteWithoutACandidateChangesAndWritesNothing)
{
    writeFile(filePath(), seededFile);
    LocalVocabularyStore store(folder());
    // Removing the file before the calls shows which of them write. Only the two real promotions
    // recreate it, and after the last removal nothing writes it again.
    QFile::remove(filePath());
    QSignalSpy changed(&store, &LocalVocabularyStore::entriesChanged);

    store.promote(QStringLiteral("Postgres"));   // learned, not a seed
    store.promote(QStringLiteral("Kubernetes")); // promotes S1
    QFile::remove(filePath());
    store.promote(QStringLiteral("kubernetes")); // promotes S2
    QFile::remove(filePath());
    store.promote(QStringLiteral("kubernetes")); // both at full confidence now
    store.promote(QStringLiteral("kube"));

    EXPECT_FALSE(QFileInfo::exists(filePath()));
    // Two signals, one per promotion; learned entries, seeds already at 1.0 and unknown spellings
    // change nothing.
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(store.entries()[2].confidence, 1.0);
}

TEST_F(VocabularyStoreTest, DeleteRemovesEveryEntryWithTheIdAndAlwaysRewrites)
{
    // Duplicate ids load without complaint.
    const QByteArray file = R"([
      {"id":"X","original":"a","corrected":"Alpha","confidence":1,"timesApplied":0,"createdAt":0,"updatedAt":0},
      {"id":"Y","original":"b","corrected":"Beta","confidence":1,"timesApplied":0,"createdAt":0,"updatedAt":0},
      {"id":"X","original":"c","corrected":"Gamma","confidence":1,"timesApplied":0,"createdAt":0,"updatedAt":0}
    ])";
    writeFile(filePath(), file);
    LocalVocabularyStore store(folder());
    QSignalSpy changed(&store, &LocalVocabularyStore::entriesChanged);

    // With the file removed, an unknown id leaves the list and signal alone but still recreates
    // the file.
    QFile::remove(filePath());
    store.deleteEntry(QStringLiteral("nobody"));
    EXPECT_EQ(store.entries().size(), 3);
    EXPECT_EQ(fileArray().size(), 3) << "the file is rewritten even when nothing was removed";
    EXPECT_EQ(changed.count(), 0);

    // Both entries with id X go at once, leaving only the middle one.
    store.deleteEntry(QStringLiteral("X"));
    ASSERT_EQ(store.entries().size(), 1);
    EXPECT_EQ(store.entries()[0].corrected, "Beta");
    EXPECT_EQ(fileArray().size(), 1);
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(VocabularyStoreTest, UnknownKeysAndNullOptionalsAreAccepted)
{
    // Unknown keys, nested or not, are ignored. Null optionals and a null source read as absent,
    // the latter meaning learned, and a whole-valued double is accepted as timesApplied.
    const QByteArray file = R"([{"id":"Q","original":"Qt","corrected":"Qt","confidence":1.0,"timesApplied":4.0,
        "createdAt":1,"updatedAt":2,"context":null,"misheard":null,"source":null,
        "colour":"blue","nested":{"deep":[1,2,3]}}])";
    writeFile(filePath(), file);
    LocalVocabularyStore store(folder());
    ASSERT_EQ(store.entries().size(), 1);
    const VocabularyEntry& entry = store.entries()[0];
    EXPECT_EQ(entry.timesApplied, 4);
    EXPECT_FALSE(entry.misheard.has_value());
    EXPECT_TRUE(entry.isLearned());
    // A readable file is not copied aside.
    EXPECT_FALSE(QFileInfo::exists(asidePath()));
}

// A file that cannot be decoded gives an empty store; the first save keeps the old bytes aside
// before writing the new file: as "vocabulary.json.bad", or the next free numbered name when an
// older one is there (the older one stays).
TEST_F(VocabularyStoreTest, UnreadableFileIsKeptAsideBeforeItIsReplaced)
{
    // Every case leaves the store empty. The old bytes go to the ".1" copy because ".bad" already
    // holds an older file, which stays untouched. A single malformed entry, a value of the wrong
    // type, a missing required key or a fractional count each make the whole file unreadable.
    const QByteArray valid = seededFile;
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"half-written", valid.left(valid.size() / 2)},
        {"empty file", QByteArray()},
        {"not JSON", QByteArray("\x00\xff\xfe garbage", 11)},
        {"object, not array", R"({"id":"A"})"},
        {"entry is not an object", R"(["Kubernetes"])"},
        {"missing createdAt",
            R"([{"id":"A","original":"a","corrected":"a","confidence":1,"timesApplied":0,"updatedAt":0}])"},
        {"text where a number belongs",
            R"([{"id":"A","original":"a","corrected":"a","confidence":"1","timesApplied":0,"createdAt":0,"updatedAt":0}])"},
        {"fractional timesApplied",
            R"([{"id":"A","original":"a","corrected":"a","confidence":1,"timesApplied":1.5,"createdAt":0,"updatedAt":0}])"},
        {"number where a text belongs",
            R"([{"id":7,"original":"a","corrected":"a","confidence":1,"timesApplied":0,"createdAt":0,"updatedAt":0}])"},
        {"one good entry, one with a numeric context",
            R"([{"id":"A","original":"a","corrected":"a","confidence":1,"timesApplied":0,"createdAt":0,"updatedAt":0},
                {"id":"B","original":"b","corrected":"b","context":5,"confidence":1,"timesApplied":0,"createdAt":0,"updatedAt":0}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case keeps copies left by earlier cases from shifting the numbered
        // names.
        QDir(folder()).removeRecursively();
        writeFile(filePath(), c.bytes);
        writeFile(asidePath(), "an older bad file");

        LocalVocabularyStore store(folder());
        EXPECT_TRUE(store.entries().isEmpty());
        EXPECT_EQ(readFile(filePath()), c.bytes) << "nothing is written before a change";

        store.savePreferred(QStringLiteral("Kubernetes"), QStringLiteral("cooper netties"));
        EXPECT_EQ(readFile(asidePath()), "an older bad file");
        EXPECT_EQ(readFile(asidePath() + QStringLiteral(".1")), c.bytes);
        ASSERT_EQ(fileArray().size(), 1);

        // The second save finds the new file readable, so it writes without making another copy.
        store.savePreferred(QStringLiteral("Grafana"), QString());
        EXPECT_EQ(readFile(asidePath() + QStringLiteral(".1")), c.bytes) << "only the unreadable file is kept aside";
        EXPECT_FALSE(QFileInfo::exists(asidePath() + QStringLiteral(".2")));
        EXPECT_EQ(LocalVocabularyStore(folder()).entries(), store.entries());
    }
}

TEST_F(VocabularyStoreTest, MissingFileIsNotKeptAside)
{
    LocalVocabularyStore store(folder());
    // No file means nothing to keep aside.
    store.savePreferred(QStringLiteral("Kubernetes"), QString());
    EXPECT_FALSE(QFileInfo::exists(asidePath()));
    EXPECT_EQ(fileArray().size(), 1);
}

TEST_F(VocabularyStoreTest, UnreadableFileStaysWhenItCannotBeKeptAside)
{
    const QByteArray corrupt = "[{\"id\":";
    writeFile(filePath(), corrupt);
    // Every name an aside copy may take is in use: a folder, then older copies.
    writeFile(asidePath() + QStringLiteral("/blocker"), "a folder in the way");
    for (int copy = 1; copy < JsonFile::maximumAsideCopies; ++copy)
        writeFile(asidePath() + QLatin1Char('.') + QString::number(copy), "older words " + QByteArray::number(copy));

    TestSupport::LogCapture log;
    LocalVocabularyStore store(folder());
    store.savePreferred(QStringLiteral("Kubernetes"), QString());
    EXPECT_EQ(store.entries().size(), 1) << "memory keeps the change";
    EXPECT_EQ(readFile(filePath()), corrupt) << "the unreadable file is not written over";
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().first().contains("could not be kept aside")) << log.lines().first().toStdString();
    // The older copies stay as they were.
    EXPECT_EQ(readFile(asidePath() + QStringLiteral(".42")), "older words 42");

    // Freeing one numbered name lets the next save keep the unreadable bytes there and then write
    // the file with both words from memory.
    QFile::remove(asidePath() + QStringLiteral(".42"));
    store.savePreferred(QStringLiteral("Grafana"), QString());
    EXPECT_EQ(readFile(asidePath() + QStringLiteral(".42")), corrupt);
    EXPECT_EQ(readFile(asidePath() + QStringLiteral(".41")), "older words 41");
    EXPECT_EQ(fileArray().size(), 2);
}

TEST_F(VocabularyStoreTest, ReadsDismissedSeedsWhenTheyAreTexts)
{
    // Dismissed seeds come from a separate file as a set of texts, with duplicates collapsing; one
    // non-text element makes the whole list read as empty.
    writeFile(folder() + QStringLiteral("/vocab-dismissed.json"), R"(["Kubernetes","kubectl","Kubernetes"])");
    EXPECT_EQ(LocalVocabularyStore(folder()).dismissedSeeds(), (QSet<QString>{"Kubernetes", "kubectl"}));

    writeFile(folder() + QStringLiteral("/vocab-dismissed.json"), R"(["Kubernetes", 3])");
    EXPECT_TRUE(LocalVocabularyStore(folder()).dismissedSeeds().isEmpty());
}

TEST_F(VocabularyStoreTest, CreatesItsFolder)
{
    const QString nested = dir.path() + QStringLiteral("/a/b/Kiv");
    // Constructing alone creates every missing folder on the path.
    LocalVocabularyStore store(nested);
    EXPECT_TRUE(QFileInfo(nested).isDir());
    EXPECT_TRUE(store.entries().isEmpty());
}

}  // namespace
