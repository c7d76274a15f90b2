/*
 * Checks that a save that fails loses nothing. It covers JsonFile::writeBytes when the write fails
 * at flush time, and UserDefaults when a save fails, when the file is unreadable or cannot be
 * moved aside, and when two stores share one file, plus integer reads of out-of-range numbers.
 * Writes inside a TestSupport::FileSizeLimit scope are expected to fail, and
 * TestSupport::LogCapture collects log lines so each failure can be counted. The last test repeats
 * a save on a really full tmpfs by running the test binary again inside a user and mount
 * namespace.
 */
#include "TestSupport.h"
#include "core/JsonFile.h"
#include "core/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file reads as empty, so comparisons fail instead of the test
    // stopping.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The bytes fit the save file's buffer, so the failure shows only when they are flushed: the
// old file must survive whole, the write must report the failure, and no temporary file may stay.
TEST(JsonFileSaveTest, FailedFlushKeepsTheOldFileAndReportsFailure)
{
    const QByteArray old = R"({"kept":true})";
    // The payload is 4004 bytes, 4000 'x' plus the quotes and brackets, so every limit tried, up
    // to 3999, falls short of it.
    const QByteArray payload = "[\"" + QByteArray(4000, 'x') + "\"]";
    for (const qint64 limit : {qint64(0), qint64(1), qint64(100), qint64(3999)}) {
        SCOPED_TRACE(limit);
        QTemporaryDir dir;
        const QString path = dir.path() + "/defaults.json";
        writeAll(path, old);
        bool written = true;
        QString error;
        {
            TestSupport::FileSizeLimit full(limit);
            written = JsonFile::writeBytes(path, payload, &error);
        }
        EXPECT_FALSE(written);
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(readAll(path), old);
        // Hidden is included so that a leftover dot-named temporary file would show up too.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"defaults.json"});
        // The same write succeeds once there is room.
        EXPECT_TRUE(JsonFile::writeBytes(path, payload));
        EXPECT_EQ(readAll(path), payload);
    }
}

class SettingsSaveTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.path() + QStringLiteral("/defaults.json"); }
};

TEST_F(SettingsSaveTest, FailedSaveKeepsFileAndChangeAndLogsOneLine)
{
    UserDefaults d(path());
    // This first save creates the file whose bytes become the baseline.
    d.setString("kept", "yes");
    const QByteArray before = readAll(path());
    TestSupport::LogCapture log;
    {
        TestSupport::FileSizeLimit full(0);
        // 3000 characters cannot be written under a limit of 0, so this save fails.
        d.setString("big", QString(3000, 'b'));
    }
    EXPECT_EQ(readAll(path()), before);
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().first().startsWith("[KIV] settings could not be saved — ")) << log.lines().first().toStdString();
    EXPECT_EQ(d.stringValue("big")->size(), 3000) << "memory keeps the change";

    // The next save writes the change that could not be saved.
    d.setBool("later", true);
    // The save for "later" runs with no limit and is expected to carry "big" with it.
    UserDefaults reread(path());
    EXPECT_EQ(reread.stringValue("big")->size(), 3000);
    EXPECT_EQ(reread.stringValue("kept"), std::optional<QString>("yes"));
    EXPECT_EQ(log.lines().size(), 1);
}

// A name too long for an aside copy makes the move fail while a save would still succeed.
TEST_F(SettingsSaveTest, UnreadableFileThatCannotBeMovedAsideIsNeverOverwritten)
{
    // 238 'd's plus ".json" is a 243-character name; adding ".unreadable-" and a suffix for the
    // aside copy goes past the usual 255-byte limit for a file name.
    const QString longPath = dir.path() + "/" + QString(238, 'd') + ".json";
    {
        // The control store shows that the long name itself can be saved, so the later failure
        // comes only from the aside name.
        UserDefaults control(longPath);
        control.setBool("x", true);
        ASSERT_TRUE(UserDefaults(longPath).boolValue("x").value_or(false)) << "the name itself is writable";
        ASSERT_TRUE(QFile::remove(longPath));
    }
    writeAll(longPath, "{ not json");
    TestSupport::LogCapture log;
    UserDefaults d(longPath);
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().first().contains("left in place"));

    d.setBool("x", true);
    d.setString("y", "z");
    EXPECT_EQ(readAll(longPath), QByteArray("{ not json"));
    EXPECT_TRUE(d.boolValue("x").value_or(false)) << "memory keeps the change";
    // One line from loading the file plus one for each of the two saves.
    ASSERT_EQ(log.lines().size(), 3) << "one line per failed save";
    EXPECT_TRUE(log.lines().at(1).contains("could not be kept aside"));
}

TEST_F(SettingsSaveTest, UnreadableFilesKeptAsideInTheSameSecondAreAllKept)
{
    // Both broken files are kept aside in quick succession, most likely within one second, and
    // both copies must survive under different names.
    for (const QByteArray& bad : {QByteArray("{ first"), QByteArray("{ second")}) {
        writeAll(path(), bad);
        UserDefaults d(path());
        d.setBool("x", true);
        QFile::remove(path());
    }
    QStringList kept;
    for (const QString& name : QDir(dir.path()).entryList({"defaults.json.unreadable-*"}, QDir::Files))
        kept.append(QString::fromUtf8(readAll(dir.path() + "/" + name)));
    kept.sort();
    EXPECT_EQ(kept, (QStringList{"{ first", "{ second"}));
}

// Two processes on one file: each writes its own changes over what the other wrote.
TEST_F(SettingsSaveTest, TwoStoresOnOneFileKeepEachOthersKeys)
{
    {
        UserDefaults seed(path());
        seed.setString("shared", "old");
        seed.setInteger("doomed", 1);
    }
    UserDefaults a(path());
    UserDefaults b(path());
    QSignalSpy bChanged(&b, &UserDefaults::changed);

    a.setBool("fromA", true);
    a.setString("shared", "from A");
    b.setInteger("fromB", 7);
    // b loaded "doomed" before this removal, so b's next save must not write it back.
    a.remove("doomed");
    b.setDouble("alsoB", 0.5);

    UserDefaults reread(path());
    EXPECT_EQ(reread.boolValue("fromA"), std::optional<bool>(true));
    EXPECT_EQ(reread.integerValue("fromB"), std::optional<qint64>(7));
    EXPECT_EQ(reread.stringValue("shared"), std::optional<QString>("from A"));
    EXPECT_EQ(reread.doubleValue("alsoB"), std::optional<double>(0.5));
    EXPECT_FALSE(reread.contains("doomed")) << "a removal elsewhere is not undone";
    EXPECT_EQ(b.stringValue("shared"), std::optional<QString>("from A")) << "b now reads the other writer's value";

    QStringList signalled;
    for (const auto& call : bChanged)
        signalled.append(call.at(0).toString());
    signalled.sort();
    // Sorted because the order of the signals is not under test; each changed key appears once.
    EXPECT_EQ(signalled, (QStringList{"alsoB", "doomed", "fromA", "fromB", "shared"}));

    // The last writer of a key wins.
    b.setString("shared", "from B");
    a.setBool("fromA", false);
    UserDefaults last(path());
    EXPECT_EQ(last.stringValue("shared"), std::optional<QString>("from B"));
    EXPECT_EQ(last.boolValue("fromA"), std::optional<bool>(false));
}

TEST_F(SettingsSaveTest, FileThatBecameUnreadableIsKeptAsideBeforeTheNextSave)
{
    UserDefaults d(path());
    d.setBool("x", true);
    // The file is broken behind d's back between two of its saves.
    writeAll(path(), "{ broken by someone else");
    d.setBool("y", true);
    const QStringList aside = QDir(dir.path()).entryList({"defaults.json.unreadable-*"});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readAll(dir.path() + "/" + aside.first()), QByteArray("{ broken by someone else"));
    UserDefaults reread(path());
    EXPECT_TRUE(reread.boolValue("x").value_or(false));
    EXPECT_TRUE(reread.boolValue("y").value_or(false));
}

// Values from the file convert to integers without overflow: a double outside the 64-bit range,
// infinity or NaN must not reach the conversion.
TEST_F(SettingsSaveTest, IntegerReadsOfOutOfRangeNumbersAreChecked)
{
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    constexpr qint64 min = std::numeric_limits<qint64>::min();
    // 9223372036854775808 is 2^63, one past the qint64 maximum, while -2^63 is exactly the
    // minimum, so only minusTwoTo63 has an exact value.
    writeAll(path(), R"({"huge":1e300,"tiny":-1e300,"twoTo63":9223372036854775808,"minusTwoTo63":-9223372036854775808,
        "whole":42,"fraction":2.9,"negativeFraction":-2.9,"nanText":"nan","infText":"inf",
        "minusInfText":"-inf","bigText":" 1e300 ","fractionText":"12.7","bool":true})");
    UserDefaults d(path());
    ASSERT_EQ(d.keys().size(), 13);
    // lenient is what integerForKey gives: clamped to the qint64 range and cut toward zero (2.9
    // gives 2, -2.9 gives -2), with NaN and absent giving 0. exact is what integerValue gives:
    // only whole numbers in range.
    const struct {
        const char* key;
        qint64 lenient;
        std::optional<qint64> exact;
    } cases[] = {
        {"huge", max, std::nullopt},
        {"tiny", min, std::nullopt},
        {"twoTo63", max, std::nullopt},
        {"minusTwoTo63", min, min},
        {"whole", 42, 42},
        {"fraction", 2, std::nullopt},
        {"negativeFraction", -2, std::nullopt},
        {"nanText", 0, std::nullopt},
        {"infText", max, std::nullopt},
        {"minusInfText", min, std::nullopt},
        {"bigText", max, std::nullopt},
        {"fractionText", 12, std::nullopt},
        {"bool", 1, std::nullopt},
        {"absent", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(d.integerForKey(c.key), c.lenient);
        EXPECT_EQ(d.integerValue(c.key), c.exact);
    }
    // 9.3e18 lies above the qint64 maximum (about 9.22e18) and -1e19 lies below the minimum.
    for (const double special : {std::nan(""), std::numeric_limits<double>::infinity(), -1e19, 9.3e18}) {
        SCOPED_TRACE(special);
        d.setDouble("special", special);
        EXPECT_FALSE(d.integerValue("special").has_value());
    }
}

// The real thing: a small tmpfs filled to the last byte, in a private mount namespace. The test
// re-runs itself inside the namespace; it is skipped where no namespace can be made.
TEST(FullDiskTest, SettingsSaveOnAFullFileSystemKeepsTheFile)
{
    // Set only in the re-run child, where it names the 128 KiB tmpfs mounted for it.
    const QString inside = qEnvironmentVariable("KIV_TEST_FULL_TMPFS");
    if (!inside.isEmpty()) {
        const QString path = inside + "/defaults.json";
        {
            UserDefaults d(path);
            d.setString("kept", "yes");
        }
        const QByteArray before = readAll(path);
        ASSERT_FALSE(before.isEmpty());
        QFile filler(inside + "/filler");
        // Unbuffered, so each block reaches the file system and the loop stops at the first short
        // write, once the tmpfs is full.
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size()) {
        }
        filler.close();
        TestSupport::LogCapture log;
        UserDefaults d(path);
        d.setString("big", QString(2000, 'b'));
        EXPECT_EQ(readAll(path), before);
        EXPECT_EQ(log.lines().size(), 1);
        EXPECT_EQ(d.stringValue("big")->size(), 2000);
        return;
    }
    const QString unshare = QStandardPaths::findExecutable("unshare");
    // Running "unshare -rm true" probes whether a user and mount namespace can be made at all.
    if (unshare.isEmpty() || QProcess::execute(unshare, {"-rm", "true"}) != 0)
        GTEST_SKIP() << "no user or mount namespace here";
    QTemporaryDir mountPoint;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KIV_TEST_FULL_TMPFS", mountPoint.path());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The shell mounts the tmpfs on $0, the mount point, then execs the test binary ($1) filtered
    // by $2 to this one test, which then takes the branch above.
    child.start(unshare, {"-rm", "sh", "-c", R"(mount -t tmpfs -o size=128k tmpfs "$0" && exec "$1" "$2")",
                          mountPoint.path(), QCoreApplication::applicationFilePath(),
                          "--gtest_filter=FullDiskTest.SettingsSaveOnAFullFileSystemKeepsTheFile"});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    // With merged channels, mount's own error text shows that the tmpfs could not be made, which
    // is a reason to skip rather than fail.
    if (output.contains("mount:"))
        GTEST_SKIP() << "tmpfs cannot be mounted here: " << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // Checks that the child really ran and passed this test, not that its filter matched nothing.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

}  // namespace
