/*
 * Tests TranscriptionLog, a JSON array of dictation entries kept newest first: its exact form on
 * disk and its permissions, the cap of 200 entries, clearing, recovery from an unreadable file or
 * entry, tolerance of a missing or unwritable file, and the refusal to log dictations from secure
 * fields. The fixture gives each test a temporary folder and builds entries with a fixed mode,
 * captured text and confidence. A test that needs a known time installs a fixed clock through
 * ReferenceClock::setNowForTesting, and the scoped hook undoes it. Each log object loads the file
 * when it is built, and its appends show up in the file.
 */
#include "ScopedHook.h"
#include "TestSupport.h"
#include "core/ReferenceClock.h"
#include "system/TranscriptionLog.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>
#include <functional>

namespace {

class TranscriptionLogTest : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedHook<std::function<double()>>> clock;

    // The log lives in a Kiv subfolder that does not exist yet, so the log has to create it; the
    // round-trip test checks that folder's permissions too.
    QString path() const { return dir.path() + QStringLiteral("/Kiv/transcription-log.json"); }
    QByteArray fileBytes() const
    {
        QFile file(path());
        // A missing or unreadable file gives empty bytes, so these bytes alone cannot tell the two
        // apart.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void writeFile(const QByteArray& bytes)
    {
        // Creates the Kiv folder first, because these tests write the file before any log has made
        // the folder.
        QDir().mkpath(QFileInfo(path()).absolutePath());
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    static TranscriptionLogEntry entry(const QString& output)
    {
        // The captured text is the output plus " raw", so the two fields differ; the mode "Plain"
        // and the confidence 0.75 are fixed.
        return TranscriptionLogEntry::make(QStringLiteral("Plain"), output + QStringLiteral(" raw"), output, 0.75);
    }

    QTemporaryDir dir;
};

TEST_F(TranscriptionLogTest, EntriesRoundTripThroughTheFileInItsExactForm)
{
    // A fixed instant lets createdAt be compared exactly, as a double that keeps its fraction.
    clock.emplace(&ReferenceClock::setNowForTesting, [] { return 787654321.25; });
    {
        TranscriptionLog log(path());
        log.append(TranscriptionLogEntry::make(QStringLiteral("Formal"), QStringLiteral("um hello"),
            QStringLiteral("Hello.\n\u00E9\U0001F44D"), 0.5));
        log.append(entry(QStringLiteral("second")));
    }
    const QJsonDocument document = QJsonDocument::fromJson(fileBytes());
    ASSERT_TRUE(document.isArray());
    const QJsonArray array = document.array();
    ASSERT_EQ(array.size(), 2);
    const QJsonObject newest = array.at(0).toObject();
    const QJsonObject oldest = array.at(1).toObject();
    EXPECT_EQ(newest.value("output").toString(), "second");  // newest first
    // QJsonObject keeps its keys sorted, so this checks for exactly these six fields and no
    // others.
    EXPECT_EQ(oldest.keys(), (QStringList{"captured", "confidence", "createdAt", "id", "mode", "output"}));
    EXPECT_EQ(oldest.value("createdAt").toDouble(), 787654321.25);  // seconds since 2001, a number
    EXPECT_EQ(oldest.value("mode").toString(), "Formal");
    EXPECT_EQ(oldest.value("confidence").toDouble(), 0.5);
    // An upper-case version 4 UUID: the third group starts with 4, and the fourth starts with 8,
    // 9, A or B.
    const QRegularExpression upperUuid(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"));
    EXPECT_TRUE(upperUuid.match(oldest.value("id").toString()).hasMatch()) << oldest.value("id").toString().toStdString();
    // The output holds a newline, but JSON escapes it, so any raw newline byte would have to come
    // from indentation.
    EXPECT_FALSE(fileBytes().contains('\n'));  // compact

    TranscriptionLog reloaded(path());
    ASSERT_EQ(reloaded.entries().size(), 2);
    // Index 1 is the older entry; its text, with a newline, an accented letter and a character
    // outside the Basic Multilingual Plane, survives the reload.
    EXPECT_EQ(reloaded.entries().at(1).output, QStringLiteral("Hello.\n\u00E9\U0001F44D"));
    EXPECT_EQ(reloaded.entries().at(1).captured, QStringLiteral("um hello"));
    EXPECT_EQ(reloaded.entries().at(1).createdAt, 787654321.25);
    // Owner, group and other bits only (Qt also reports the user's own as separate bits).
    const auto modeBits = [](const QString& p) { return QFileInfo(p).permissions() & QFile::Permissions(0x7077); };
    // The file is readable and writable by its owner only (0600), and the folder is 0700.
    EXPECT_EQ(modeBits(path()), QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_EQ(modeBits(QFileInfo(path()).absolutePath()), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST_F(TranscriptionLogTest, CreatedNowReadsBackAsTheSameInstant)
{
    const TranscriptionLogEntry made = TranscriptionLogEntry::make("Plain", "a", "a", 1);
    const double unixNow = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    // createdAt is the Unix time less this offset between the two epochs; 5 s allows for a slow
    // run.
    EXPECT_NEAR(made.createdAt, unixNow - 978307200.0, 5.0);
    const TranscriptionLogEntry again = TranscriptionLogEntry::make("Plain", "a", "a", 1);
    EXPECT_NE(made.id, again.id);  // same text, distinct ids
}

TEST_F(TranscriptionLogTest, KeepsTheNewestTwoHundred)
{
    TranscriptionLog log(path());
    // Appends "0" through "200", 201 entries in all, one over the cap.
    for (int i = 0; i < 201; ++i)
        log.append(entry(QString::number(i)));
    ASSERT_EQ(log.entries().size(), 200);
    EXPECT_EQ(log.entries().first().output, "200");
    EXPECT_EQ(log.entries().last().output, "1");  // "0" dropped
    // A fresh log that reads the file sees the trimmed count, so the cap reached the disk.
    EXPECT_EQ(TranscriptionLog(path()).entries().size(), 200);
}

TEST_F(TranscriptionLogTest, AnOversizedFileLoadsWholeAndIsTrimmedOnTheNextAppend)
{
    QJsonArray array;
    for (int i = 0; i < 250; ++i)
        array.append(entry(QString::number(i)).toJson());
    // The 250 entries are in index order, so "0" is read as the newest and "249" as the oldest.
    writeFile(QJsonDocument(array).toJson());
    TranscriptionLog log(path());
    // Loading does not trim; only a write does.
    EXPECT_EQ(log.entries().size(), 250);
    log.append(entry(QStringLiteral("new")));
    EXPECT_EQ(log.entries().size(), 200);
    // After the append the order is "new", "0", …, "249", and keeping 200 of them cuts after
    // "198".
    EXPECT_EQ(log.entries().last().output, "198");
    EXPECT_EQ(QJsonDocument::fromJson(fileBytes()).array().size(), 200);
}

TEST_F(TranscriptionLogTest, ClearLeavesAnEmptyArray)
{
    TranscriptionLog log(path());
    log.append(entry(QStringLiteral("x")));
    log.clear();
    EXPECT_TRUE(log.entries().isEmpty());
    // Exactly "[]", not a missing or empty file.
    EXPECT_EQ(fileBytes(), "[]");
}

// A file that is not a list of entries loads empty; a damaged entry costs only itself. Either
// way the file as it was is kept aside before the first write, in a numbered copy that never
// replaces an earlier one.
TEST_F(TranscriptionLogTest, AnUnreadableFileOrEntryIsKeptAsideBeforeTheFirstWrite)
{
    QJsonObject good = entry(QStringLiteral("ok")).toJson();
    QJsonObject noConfidence = good;
    noConfidence.remove("confidence");
    QJsonObject textDate = good;
    textDate["createdAt"] = QStringLiteral("2024-01-01");
    QJsonObject numberMode = good;
    numberMode["mode"] = 3;
    const struct {
        QByteArray bytes;
        // readable is how many entries survive the load; every case is damaged somewhere, so every
        // case is kept aside.
        int readable;
    } cases[] = {
        {QJsonDocument(QJsonArray{good, noConfidence}).toJson(), 1},
        {QJsonDocument(QJsonArray{textDate}).toJson(), 0},
        {QJsonDocument(QJsonArray{numberMode, good, good}).toJson(), 2},
        {QJsonDocument(QJsonArray{good, 5}).toJson(), 1},
        {QJsonDocument(good).toJson(), 0},
        {QByteArray("[{\"id\": "), 0},
        {QByteArray("\xff\xfe garbage"), 0},
    };
    int copies = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.constData());
        // Each case overwrites the file written by the previous case's appends, while the earlier
        // aside copies stay.
        writeFile(c.bytes);
        TranscriptionLog log(path());
        EXPECT_EQ(log.entries().size(), c.readable);
        EXPECT_EQ(fileBytes(), c.bytes);  // untouched until a write
        TestSupport::LogCapture capture;
        log.append(entry(QStringLiteral("fresh")));
        // Copy names run .bad, .bad.1, .bad.2 and so on: case 0 uses .bad and case 1 uses .bad.1.
        const QString asidePath = path() + QStringLiteral(".bad") + (copies ? QStringLiteral(".%1").arg(copies) : QString());
        ++copies;
        QFile aside(asidePath);
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly)) << asidePath.toStdString();
        EXPECT_EQ(aside.readAll(), c.bytes);
        // Damaged entries are left out of the rewrite, so only the readable ones plus "fresh"
        // remain.
        EXPECT_EQ(QJsonDocument::fromJson(fileBytes()).array().size(), c.readable + 1);
        EXPECT_TRUE(capture.contains(QStringLiteral("kept aside")));
        log.append(entry(QStringLiteral("again")));  // kept aside once only
        // copies now names the slot the next case will use, so its absence shows that the second
        // append made no further copy.
        EXPECT_FALSE(QFileInfo::exists(path() + QStringLiteral(".bad.%1").arg(copies)));
    }
    // Every earlier copy is still there, as it was.
    QFile first(path() + QStringLiteral(".bad"));
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    // The first case's copy still holds its own bytes after six later cases have kept theirs
    // aside.
    EXPECT_EQ(first.readAll(), cases[0].bytes);
}

TEST_F(TranscriptionLogTest, AMissingFileIsNoErrorAndAWriteFailureKeepsTheLogInMemory)
{
    {
        TranscriptionLog log(path());
        EXPECT_TRUE(log.entries().isEmpty());
        log.append(entry("a"));
        // A missing file leaves nothing to keep aside.
        EXPECT_FALSE(QFileInfo::exists(path() + ".bad"));
    }
    // The file's place is taken by a folder: writes fail silently.
    QFile::remove(path());
    // A folder now stands at the log's path, so opening that path as a file for writing fails.
    QDir().mkpath(path());
    TranscriptionLog log(path());
    log.append(entry("b"));
    log.append(entry("c"));
    // Both appends are kept in memory despite the failed writes.
    EXPECT_EQ(log.entries().size(), 2);
}

TEST_F(TranscriptionLogTest, SecureFieldDictationsAreNeverLogged)
{
    TranscriptionLog log(path());
    EXPECT_FALSE(log.logDictation(entry(QStringLiteral("hunter2")), true));
    // Nothing was written, not even an empty file.
    EXPECT_FALSE(QFileInfo::exists(path()));
    EXPECT_TRUE(log.logDictation(entry(QStringLiteral("hello")), false));
    ASSERT_EQ(log.entries().size(), 1);
    // The log holds only the non-secure entry, and the secure text never reached the disk.
    EXPECT_FALSE(fileBytes().contains("hunter2"));
}

}  // namespace

namespace {

TEST(TranscriptionLogShared, LivesInTheAppsDataFolder)
{
    // The shared log's path follows XDG_DATA_HOME as the test environment sets it.
    const QString expected = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Kiv/transcription-log.json");
    EXPECT_EQ(TranscriptionLog::shared().filePath(), expected);
    // shared() returns the same object on each call.
    EXPECT_EQ(&TranscriptionLog::shared(), &TranscriptionLog::shared());
}

}  // namespace
