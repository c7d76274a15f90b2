#include "TestSupport.h"
#include "core/CheckedFolders.h"
#include "core/JsonFile.h"
#include "core/Log.h"
#include "core/NotificationCenter.h"
#include "core/Paths.h"
#include "core/ReferenceClock.h"
#include "core/UserDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include <unistd.h>

namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.path() + QStringLiteral("/defaults.json"); }
};

TEST_F(UserDefaultsTest, KeepsValueTypesAcrossReload)
{
    {
        UserDefaults d(path());
        d.setBool("flag", false);
        d.setString("text", "false");
        d.setInteger("count", 42);
        d.setDouble("when", 1.5);
        d.setStringArray("list", {"en-US", "de-DE"});
    }
    UserDefaults d(path());
    EXPECT_EQ(d.boolValue("flag"), std::optional<bool>(false));
    EXPECT_FALSE(d.boolValue("text").has_value()) << "a text is not a Boolean";
    EXPECT_EQ(d.stringValue("text"), std::optional<QString>("false"));
    EXPECT_EQ(d.integerValue("count"), std::optional<qint64>(42));
    EXPECT_FALSE(d.integerValue("when").has_value());
    EXPECT_DOUBLE_EQ(d.doubleForKey("when"), 1.5);
    EXPECT_EQ(d.stringArrayForKey("list"), std::optional<QStringList>(QStringList{"en-US", "de-DE"}));
    EXPECT_FALSE(d.contains("absent"));
    EXPECT_FALSE(d.boolValue("absent").has_value());
    EXPECT_TRUE(d.value("absent").isUndefined());
}

TEST_F(UserDefaultsTest, LenientReadsConvertLikeThePlatformStore)
{
    UserDefaults d(path());
    d.setString("yes", "YES");
    d.setString("num", "12.5");
    d.setInteger("one", 1);
    d.setDouble("big", 48000.0);
    EXPECT_TRUE(d.boolForKey("yes"));
    EXPECT_TRUE(d.boolForKey("one"));
    EXPECT_FALSE(d.boolForKey("absent"));
    EXPECT_DOUBLE_EQ(d.doubleForKey("num"), 12.5);
    EXPECT_EQ(d.integerForKey("num"), 12);
    EXPECT_EQ(d.stringForKey("big"), std::optional<QString>("48000"));
    EXPECT_FALSE(d.stringForKey("absent").has_value());
}

TEST_F(UserDefaultsTest, SignalsOnlyRealChanges)
{
    UserDefaults d(path());
    QSignalSpy spy(&d, &UserDefaults::changed);
    d.setBool("a", true);
    d.setBool("a", true);   // same value: no signal
    d.setString("a", "1");  // other type: a change
    d.remove("a");
    d.remove("a");          // already gone
    ASSERT_EQ(spy.count(), 3);
    EXPECT_EQ(spy.at(0).at(0).toString(), "a");
}

TEST_F(UserDefaultsTest, UnreadableFileIsKeptAsideNotOverwritten)
{
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{ not json");
    }
    TestSupport::LogCapture log;
    UserDefaults d(path());
    EXPECT_TRUE(d.keys().isEmpty());
    d.setBool("x", true);
    const QStringList aside = QDir(dir.path()).entryList({"defaults.json.unreadable-*"});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(dir.path() + "/" + aside.first());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("{ not json"));
    EXPECT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(UserDefaults(path()).boolValue("x").value_or(false));
}

TEST(JsonFileTest, WritesCompactPrivateFileAtomically)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/sub/out.json";
    ASSERT_TRUE(JsonFile::write(path, QJsonDocument(QJsonArray{1, "two"})));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("[1,\"two\"]"));
    const auto perms = QFileInfo(path).permissions();
    EXPECT_TRUE(perms.testFlags(QFile::ReadOwner | QFile::WriteOwner));
    EXPECT_FALSE(perms & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOwner));
    EXPECT_EQ(QDir(dir.path() + "/sub").entryList(QDir::Files).size(), 1) << "no temporary file left";
    ASSERT_TRUE(JsonFile::read(path).has_value());
    EXPECT_EQ(JsonFile::read(path)->array().size(), 2);
    EXPECT_FALSE(JsonFile::read(dir.path() + "/missing.json").has_value());
}

TEST(LogTest, NumbersUseShortestRoundTripFormWithWholeSuffix)
{
    const std::pair<double, const char*> cases[] = {
        {48000.0, "48000.0"}, {0.0, "0.0"}, {162.0, "162.0"}, {0.1, "0.1"},
        {-2.5, "-2.5"}, {1.0 / 3.0, "0.3333333333333333"}, {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(Log::number(value), QString::fromLatin1(text)) << value;
    EXPECT_EQ(Log::floatNumber(0.1f), "0.1");
    EXPECT_EQ(Log::floatNumber(3.0f), "3.0");
    EXPECT_EQ(Log::number(0.1f), "0.10000000149011612") << "a float widened to double shows its error";
}

TEST(LogTest, LinesReachTheSink)
{
    TestSupport::LogCapture log;
    Log::line("[KIV] hello");
    EXPECT_EQ(log.lines(), QStringList{"[KIV] hello"});
}

// Another program's text cannot steer the terminal that shows the log, break a line or pass off
// an escape of its own as one of ours.
TEST(LogTest, TextFromElsewhereHasItsControlCharactersEscaped)
{
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("Ctrl+Alt+D"), QStringLiteral("Ctrl+Alt+D")},
        {QStringLiteral("Super+\u00E9 \u2318"), QStringLiteral("Super+\u00E9 \u2318")},
        {QStringLiteral("\x1b[2J\x1b]0;title\x07 D"), QStringLiteral("\\x1b[2J\\x1b]0;title\\x07 D")},
        {QStringLiteral("one\ntwo\r\tthree"), QStringLiteral("one\\x0atwo\\x0d\\x09three")},
        {QStringLiteral("\u0085\u009b31m\u2028\u2029\u007f"), QStringLiteral("\\x85\\x9b31m\\u2028\\u2029\\x7f")},
        {QStringLiteral("Ctrl+\\ \\x1b"), QStringLiteral("Ctrl+\\\\ \\\\x1b")},
    };
    for (const auto& [raw, logged] : cases)
        EXPECT_EQ(Log::escaped(raw), logged) << raw.toStdString();
}

// What a stream received while `write` ran, read back from a file standing in for it.
static QByteArray capturedStream(FILE* stream, const std::function<void()>& write)
{
    QTemporaryFile file;
    if (!file.open())
        return "(no temporary file)";
    std::fflush(stream);
    const int saved = dup(fileno(stream));
    dup2(file.handle(), fileno(stream));
    write();
    std::fflush(stream);
    dup2(saved, fileno(stream));
    close(saved);
    file.seek(0);
    return file.readAll();
}

TEST(LogTest, BenchmarksAndToolsLogOnStandardError)
{
    // Standard output is the application's log; the benchmarks and tools switch to standard
    // error so that their own output (JSON figures) stays clean.
    QByteArray out, err;
    out = capturedStream(stdout, [&] {
        err = capturedStream(stderr, [] {
            Log::setStandardError(true);
            Log::line("[KIV] to standard error");
            Log::setStandardError(false);
            Log::line("[KIV] to standard output");
        });
    });
    EXPECT_EQ(err, QByteArray("[KIV] to standard error\n"));
    EXPECT_EQ(out, QByteArray("[KIV] to standard output\n"));
}

TEST(PathsTest, FoldersFollowXdgAndArePrivate)
{
    const QString support = Paths::applicationSupport();
    EXPECT_TRUE(support.startsWith(qEnvironmentVariable("XDG_DATA_HOME")));
    EXPECT_TRUE(support.endsWith("/Kiv"));
    EXPECT_EQ(QFileInfo(support).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    EXPECT_EQ(Paths::caches(), qEnvironmentVariable("XDG_CACHE_HOME"));
}

TEST(ReferenceClockTest, CountsFrom2001AndCanBeReplaced)
{
    EXPECT_DOUBLE_EQ(ReferenceClock::fromUnix(978307200.0), 0.0);
    const double real = ReferenceClock::now();
    EXPECT_GT(real, 8.0e8);  // well after 2026
    ReferenceClock::setNowForTesting([] { return 1234.0; });
    EXPECT_DOUBLE_EQ(ReferenceClock::now(), 1234.0);
    ReferenceClock::setNowForTesting({});
    EXPECT_GE(ReferenceClock::now(), real);
}

TEST(NotificationCenterTest, DeliversNameAndObject)
{
    QSignalSpy spy(&NotificationCenter::defaultCenter(), &NotificationCenter::posted);
    NotificationCenter::defaultCenter().post(NotificationName::settingsOpenSection, QStringLiteral("general"));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), "kiv.settings.openSection");
    EXPECT_EQ(spy.at(0).at(1).toString(), "general");
}

}  // namespace

namespace {

// A model folder of one file, "weights", which a check calls whole when it reads "good".
struct WeightsFolder {
    QTemporaryDir folder;
    bool write(const QByteArray& bytes) const
    {
        QFile file(folder.filePath(QStringLiteral("weights")));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }
    static std::optional<QString> check(const QString& f)
    {
        QFile file(f + QStringLiteral("/weights"));
        if (!file.open(QIODevice::ReadOnly) || file.readAll() != "good")
            return QStringLiteral("damaged");
        return std::nullopt;
    }
};

}  // namespace

// A file rewritten in place with the same size right after its check keeps its size and, within
// the file system's clock tick, its times: the verdict on it must still follow the new contents.
TEST(CheckedFoldersTest, AFileRewrittenInPlaceRightAfterItsCheckIsCheckedAgain)
{
    WeightsFolder weights;
    QTemporaryDir& folder = weights.folder;
    ASSERT_TRUE(folder.isValid());
    const auto write = [&](const QByteArray& bytes) { return weights.write(bytes); };
    int checks = 0;
    const CheckedFolders::Check check = [&](const QString& f) {
        ++checks;
        return WeightsFolder::check(f);
    };
    // Many rounds: on a fast machine most of them fall within one tick.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        CheckedFolders::forget();
        ASSERT_TRUE(write("good"));
        ASSERT_EQ(CheckedFolders::problem(QStringLiteral("Test"), folder.path(), check), std::nullopt);
        ASSERT_TRUE(write("bad!"));
        TestSupport::LogCapture log;
        EXPECT_EQ(CheckedFolders::problem(QStringLiteral("Test"), folder.path(), check), QStringLiteral("damaged"));
        // Asked again about the same damage: checked again while it is that fresh, logged once.
        EXPECT_EQ(CheckedFolders::problem(QStringLiteral("Test"), folder.path(), check), QStringLiteral("damaged"));
        EXPECT_EQ(log.lines().size(), 1) << log.lines().join(QLatin1Char('\n')).toStdString();
    }

    // Files that settled before their check are not parsed again while they stay as they are.
    CheckedFolders::forget();
    ASSERT_TRUE(write("good"));
    QThread::msleep(250);
    ASSERT_EQ(CheckedFolders::problem(QStringLiteral("Test"), folder.path(), check), std::nullopt);
    const int before = checks;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(CheckedFolders::problem(QStringLiteral("Test"), folder.path(), check), std::nullopt);
    EXPECT_EQ(checks, before);
}

// A model unpacked from an archive that keeps times, or copied from a machine whose clock runs
// ahead, has modification times in the future: once its files have settled it is not parsed again
// at every ask.
TEST(CheckedFoldersTest, FilesWithModificationTimesInTheFutureSettle)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const char* name : {"config.json", "weights"}) {
        QFile file(folder.filePath(QLatin1String(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("good") == 4 && file.flush());
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addDays(400), QFileDevice::FileModificationTime));
    }
    int checks = 0;
    const CheckedFolders::Check check = [&](const QString&) -> std::optional<QString> {
        ++checks;
        return std::nullopt;
    };
    CheckedFolders::forget();
    QThread::msleep(250);
    ASSERT_EQ(CheckedFolders::problem(QStringLiteral("Test"), folder.path(), check), std::nullopt);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(CheckedFolders::problem(QStringLiteral("Test"), folder.path(), check), std::nullopt);
    EXPECT_EQ(checks, 1);
}

// An asker that waits while another checks the folder, and meanwhile the files change: its own
// check reads the files as they are now, and its verdict is known for them. Filed under the
// stamp the files had before, nothing would be known until someone asked again.
TEST(CheckedFoldersTest, AVerdictIsFiledUnderTheFilesItsCheckRead)
{
    WeightsFolder weights;
    QTemporaryDir& folder = weights.folder;
    ASSERT_TRUE(folder.isValid());
    const auto write = [&](const QByteArray& bytes) { return weights.write(bytes); };
    const CheckedFolders::Check check = &WeightsFolder::check;
    CheckedFolders::forget();
    ASSERT_TRUE(write("good"));

    std::atomic_bool release{false};
    std::atomic_bool holding{false};
    const CheckedFolders::Check held = [&](const QString& f) {
        holding = true;
        while (!release)
            QThread::msleep(5);
        return check(f);
    };
    std::thread first([&] { CheckedFolders::problem(QStringLiteral("Test"), folder.path(), held); });
    while (!holding)
        QThread::msleep(5);
    std::thread waiting([&] { CheckedFolders::problem(QStringLiteral("Test"), folder.path(), check); });
    // Time for the second asker to reach the lock the first one holds.
    QThread::msleep(200);
    ASSERT_TRUE(write("bad!"));
    release = true;
    first.join();
    waiting.join();

    const std::optional<std::optional<QString>> known = CheckedFolders::known(folder.path());
    ASSERT_TRUE(known.has_value()) << "the last check's verdict is not known for the files it read";
    EXPECT_EQ(*known, QStringLiteral("damaged"));
}
