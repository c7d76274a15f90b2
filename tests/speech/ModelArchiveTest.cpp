// Unpacking model archives: what lands on disk, and what is refused.
#include "ModelTestSupport.h"

#include "download/ArchiveExtractor.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ModelTest;

namespace {

// Bitwise CRC-32 with the reflected polynomial zip uses, starting from all ones and inverted at
// the end, so the result equals the checksum a zip stores for an entry's bytes.
quint32 crc32Of(const QByteArray& data)
{
    quint32 crc = 0xffffffffu;
    for (const char byte : data) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

class ModelArchiveTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // Writes the entries as a.zip at the top of the temporary folder and unpacks it into
    // destination(); the result holds failure text, and is empty on success.
    std::optional<QString> unpack(const QList<ZipEntry>& entries, const ArchiveExtractor::Limits& limits = {})
    {
        const QString archive = dir.path() + QStringLiteral("/a.zip");
        writeFile(archive, makeZip(entries));
        return ArchiveExtractor::extractZip(archive, destination(), limits);
    }
    // Two levels below the temporary folder and absent until the first unpack, so a passing unpack
    // has to create the missing parents.
    QString destination() const { return dir.path() + QStringLiteral("/deep/out"); }
    // Every path below the test folder, relative to it.
    QStringList everything() const
    {
        QStringList all;
        QDirIterator it(dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            all.append(QDir(dir.path()).relativeFilePath(it.next()));
        all.sort();
        return all;
    }

    QTemporaryDir dir;
};

// "./m//sub/./w.bin" must land at m/sub/w.bin, so dot segments and doubled slashes are folded
// away, and a zero-length entry still becomes a file.
TEST_F(ModelArchiveTest, PlainFilesAndFoldersUnpack)
{
    const auto failure = unpack({{QStringLiteral("m/"), {}, ZipEntry::Kind::folder},
                                 {QStringLiteral("m/config.json"), "{}"},
                                 {QStringLiteral("./m//sub/./w.bin"), QByteArray(10000, 'w')},
                                 {QStringLiteral("empty.txt"), {}}});
    ASSERT_FALSE(failure) << failure->toStdString();
    EXPECT_EQ(readFile(destination() + QStringLiteral("/m/config.json")), "{}");
    EXPECT_EQ(readFile(destination() + QStringLiteral("/m/sub/w.bin")), QByteArray(10000, 'w'));
    EXPECT_TRUE(QFileInfo(destination() + QStringLiteral("/empty.txt")).isFile());
    // Unpacked files are private like the rest of the app's data.
    EXPECT_EQ(QFileInfo(destination() + QStringLiteral("/m/config.json")).permissions()
                  & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());
}

// Each hostile entry follows a good one, so the whole archive must fail even after a good file may
// already have been written.
TEST_F(ModelArchiveTest, HostileEntriesFailTheWholeArchive)
{
    struct Case {
        const char* name;
        ZipEntry entry;
        QString reason;
    };
    const QList<Case> cases = {
        {"parent", {QStringLiteral("../evil.txt"), "x"}, QStringLiteral("unsafe path")},
        {"parent inside", {QStringLiteral("m/../../evil.txt"), "x"}, QStringLiteral("unsafe path")},
        {"absolute", {QStringLiteral("/tmp/kiv-evil.txt"), "x"}, QStringLiteral("unsafe path")},
        {"only dots", {QStringLiteral("./"), {}, ZipEntry::Kind::folder}, QStringLiteral("unsafe path")},
        {"symlink", {QStringLiteral("m/link"), {}, ZipEntry::Kind::symlink, QStringLiteral("../..")},
         QStringLiteral("not a plain file or folder")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared between cases so output from an earlier case cannot hide what this one wrote.
        QDir(destination()).removeRecursively();
        const auto failure = unpack({{QStringLiteral("m/config.json"), "{}"}, c.entry});
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->contains(c.reason)) << failure->toStdString();
        // Nothing was written beside the destination.
        for (const QString& path : everything())
            EXPECT_TRUE(path == QLatin1String("a.zip") || path.startsWith(QLatin1String("deep"))) << path.toStdString();
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/kiv-evil.txt")));
    }
}

// The limits allow exactly 20000 bytes and 3 entries: 10000 + 10000 passes, 10000 + 10001 fails,
// and four one-byte entries fail on the count.
TEST_F(ModelArchiveTest, UnpackedSizeAndEntryCountAreCapped)
{
    ArchiveExtractor::Limits limits;
    limits.maxTotalBytes = 20000;
    limits.maxEntries = 3;
    EXPECT_FALSE(unpack({{QStringLiteral("a"), QByteArray(10000, 'a')}, {QStringLiteral("b"), QByteArray(10000, 'b')}},
                        limits));

    QDir(destination()).removeRecursively();
    const auto tooBig = unpack({{QStringLiteral("a"), QByteArray(10000, 'a')}, {QStringLiteral("b"), QByteArray(10001, 'b')}},
                               limits);
    ASSERT_TRUE(tooBig);
    EXPECT_TRUE(tooBig->contains(QStringLiteral("more than 20000 bytes"))) << tooBig->toStdString();

    QDir(destination()).removeRecursively();
    const auto tooMany = unpack({{QStringLiteral("1"), "1"}, {QStringLiteral("2"), "2"}, {QStringLiteral("3"), "3"},
                                 {QStringLiteral("4"), "4"}},
                                limits);
    ASSERT_TRUE(tooMany);
    EXPECT_TRUE(tooMany->contains(QStringLiteral("more than 3 entries"))) << tooMany->toStdString();
}

// The three inputs are non-zip text, a zip cut in half and an empty file; each must fail with
// non-blank text.
TEST_F(ModelArchiveTest, DamagedArchivesReportLibarchiveText)
{
    const QByteArray whole = makeZip({{QStringLiteral("config.json"), QByteArray(5000, 'c')}});
    for (const QByteArray& bytes : {QByteArray("not a zip at all"), whole.left(whole.size() / 2), QByteArray()}) {
        const QString archive = dir.path() + QStringLiteral("/bad.zip");
        writeFile(archive, bytes);
        const auto failure = ArchiveExtractor::extractZip(archive, destination());
        ASSERT_TRUE(failure) << bytes.size();
        EXPECT_FALSE(failure->trimmed().isEmpty());
    }
    const auto missing = ArchiveExtractor::extractZip(dir.path() + QStringLiteral("/none.zip"), destination());
    // A missing archive fails as well.
    EXPECT_TRUE(missing);
}

// "too large" holds 15000 + 15000 bytes against a 20000 limit; "hostile after good files" writes
// m/config.json before meeting ../x, so that file must be taken back out.
TEST_F(ModelArchiveTest, RefusedArchivesLeaveNothingBehind)
{
    ArchiveExtractor::Limits small;
    small.maxTotalBytes = 20000;
    small.maxEntries = 3;
    const QByteArray whole = makeZip({{QStringLiteral("a"), QByteArray(15000, 'a')}, {QStringLiteral("b"), QByteArray(15000, 'b')}});
    struct Case {
        const char* name;
        QByteArray archive;
        ArchiveExtractor::Limits limits;
    };
    const QList<Case> cases = {
        {"too large", whole, small},
        {"too many", makeZip({{QStringLiteral("m/1"), "1"}, {QStringLiteral("m/2"), "2"}, {QStringLiteral("m/3"), "3"},
                              {QStringLiteral("m/4"), "4"}}),
         small},
        {"damaged", whole.left(whole.size() / 2), {}},
        {"hostile after good files", makeZip({{QStringLiteral("m/config.json"), "{}"}, {QStringLiteral("../x"), "x"}}), {}},
    };
    const QString archive = dir.path() + QStringLiteral("/a.zip");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(archive, c.archive));
        // A fresh destination goes entirely...
        QDir(destination()).removeRecursively();
        // A destination that did not exist before must be removed entirely on failure.
        ASSERT_TRUE(ArchiveExtractor::extractZip(archive, destination(), c.limits));
        EXPECT_FALSE(QFileInfo::exists(destination()));

        // ...an existing one keeps what it held before.
        ASSERT_TRUE(QDir().mkpath(destination() + QStringLiteral("/m")));
        ASSERT_TRUE(writeFile(destination() + QStringLiteral("/kept.txt"), "kept"));
        ASSERT_TRUE(ArchiveExtractor::extractZip(archive, destination(), c.limits));
        EXPECT_EQ(readFile(destination() + QStringLiteral("/kept.txt")), "kept");
        QStringList left = QDir(destination()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        left.sort();
        EXPECT_EQ(left, (QStringList{QStringLiteral("kept.txt"), QStringLiteral("m")}));
        EXPECT_TRUE(QDir(destination() + QStringLiteral("/m")).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        QDir(destination()).removeRecursively();
    }
}

// The stored checksum is found in the zip bytes and replaced with a different value, so the
// entry's bytes no longer match it.
TEST_F(ModelArchiveTest, DamagedBytesFailTheArchive)
{
    // The entry's checksum no longer matches its bytes.
    const QByteArray data(50000, 'd');
    QByteArray zip = makeZip({{QStringLiteral("model.safetensors"), data}});
    // Zip stores its integers little-endian, so the checksum is searched for in that byte order.
    const auto littleEndian = [](quint32 value) {
        QByteArray bytes;
        for (int i = 0; i < 4; ++i)
            bytes.append(char((value >> (8 * i)) & 0xff));
        return bytes;
    };
    const QByteArray stored = littleEndian(crc32Of(data));
    // Xoring with a non-zero constant always gives a value different from the true checksum.
    const QByteArray wrong = littleEndian(crc32Of(data) ^ 0x5a5a5a5au);
    // Makes sure the checksum was found, so the replacement really changed the archive.
    ASSERT_GE(zip.count(stored), 1);
    zip.replace(stored, wrong);
    const QString archive = dir.path() + QStringLiteral("/crc.zip");
    ASSERT_TRUE(writeFile(archive, zip));
    const auto failure = ArchiveExtractor::extractZip(archive, destination());
    ASSERT_TRUE(failure);
    EXPECT_FALSE(QFileInfo::exists(destination()));
}

// The 200000-byte entry cannot fit under the child's 64 KiB file-size limit, so the write fails
// partway. The limit is set only in a forked child so the test process itself keeps writing
// normally.
TEST_F(ModelArchiveTest, AFailedWriteFailsTheArchive)
{
    // A full disk, as the file-size limit of a child process: writes past it fail (EFBIG).
    const QString archive = dir.path() + QStringLiteral("/big.zip");
    ASSERT_TRUE(writeFile(archive, makeZip({{QStringLiteral("config.json"), "{}"},
                                            {QStringLiteral("model.safetensors"), QByteArray(200000, 'w')}})));
    const QByteArray target = QFile::encodeName(destination());
    // Exit codes report back to the parent: 0 for a reported failure with no output left behind, 1
    // for a reported success, 2 for output left behind, 3 when the limit cannot be set.
    const pid_t child = fork();
    if (child < 0)
        GTEST_SKIP() << "cannot start a child process";
    if (child == 0) {
        // Ignoring SIGXFSZ makes an oversize write return an error instead of killing the child.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 64 * 1024;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(3);
        const auto failure = ArchiveExtractor::extractZip(archive, QFile::decodeName(target));
        if (!failure)
            _exit(1);
        // _exit skips the atexit handlers and stdio flushing inherited from the parent's test
        // runner.
        _exit(QFileInfo::exists(QFile::decodeName(target)) ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that did not exit normally was ended by a signal, for example a SIGXFSZ that was not
    // ignored.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "cannot limit the file size here";
    EXPECT_NE(WEXITSTATUS(status), 1) << "a write that failed was taken for a good unpacking";
    EXPECT_NE(WEXITSTATUS(status), 2) << "the failed unpacking left its output";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
