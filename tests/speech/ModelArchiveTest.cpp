// Unpacking model archives: what lands on disk, and what is refused.
#include "ModelTestSupport.h"

#include "speech/ArchiveExtractor.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace ModelTest;

namespace {

class ModelArchiveTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    std::optional<QString> unpack(const QList<ZipEntry>& entries, const ArchiveExtractor::Limits& limits = {})
    {
        const QString archive = dir.path() + QStringLiteral("/a.zip");
        writeFile(archive, makeZip(entries));
        return ArchiveExtractor::extractZip(archive, destination(), limits);
    }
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
    EXPECT_TRUE(missing);
}

}  // namespace
