/*
 * Checks how installation paths follow from the folder of the running binary: the resources and
 * the desktop entry sit under share/ beside that folder's parent, whether it is /usr, /usr/local,
 * a staging root or a build tree. One case checks that the build tree finds its real resources,
 * one that KIV_RESOURCES_DIR points Resources at another folder, and one that only a regular file
 * at the desktop-entry path counts as an installation. EnvironmentOverride lets a test change one
 * variable for its own scope.
 */
#include "core/Installation.h"
#include "core/Resources.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Sets an environment variable for one scope; the destructor puts back the previous value, or
// unsets the variable if it was not set, so later tests see the environment unchanged.
struct EnvironmentOverride {
    explicit EnvironmentOverride(const char* name, const QByteArray& value)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~EnvironmentOverride()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    // Kept as a raw pointer, so the name must outlive the object; string literals do.
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

TEST(Installation, FilesSitRelativeToTheBinary)
{
    struct Case {
        QString binaryFolder;
        QString resources;
        QString entry;
    };
    // Traced: "/usr/bin" has parent "/usr", giving "/usr/share/kiv/resources". The third case's
    // trailing slash must give the same result as without it.
    const QList<Case> cases = {
        {"/usr/bin", "/usr/share/kiv/resources", "/usr/share/applications/com.kiv.Kiv.desktop"},
        {"/usr/local/bin", "/usr/local/share/kiv/resources", "/usr/local/share/applications/com.kiv.Kiv.desktop"},
        {"/tmp/root/usr/bin/", "/tmp/root/usr/share/kiv/resources", "/tmp/root/usr/share/applications/com.kiv.Kiv.desktop"},
        {"/home/ann/kiv/build/src", "/home/ann/kiv/build/share/kiv/resources",
            "/home/ann/kiv/build/share/applications/com.kiv.Kiv.desktop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.binaryFolder.toStdString());
        EXPECT_EQ(Installation::resourcesFolder(c.binaryFolder), c.resources);
        EXPECT_EQ(Installation::desktopEntry(c.binaryFolder), c.entry);
    }
}

// The test binary runs from the build tree, which keeps the resources where an installation
// would: the sounds and the word list are found without any path of the source tree.
TEST(Installation, BuildTreeFindsItsResourcesLikeAnInstallation)
{
    // Cleared so that Resources::folder falls back to the binary's location; an inherited value
    // would point it elsewhere.
    qunsetenv("KIV_RESOURCES_DIR");
    const QString folder = Installation::binaryFolder();
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_EQ(Resources::folder(), Installation::resourcesFolder(folder));
    EXPECT_FALSE(Installation::isInstalled(folder)) << "a build is not an installation";
    for (const char* file : {"common-words-20k.txt", "sounds/activation.aif", "sounds/listen-start.aif"}) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(QFileInfo(Resources::path(QString::fromLatin1(file))).isFile());
    }
    EXPECT_TRUE(Resources::path(QStringLiteral("no-such-file")).isEmpty());
}

TEST(Installation, EnvironmentNamesAnotherResourcesFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/sounds")));
    QFile file(dir.path() + QStringLiteral("/sounds/activation.aif"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EnvironmentOverride resources("KIV_RESOURCES_DIR", dir.path().toUtf8());
    EXPECT_EQ(Resources::folder(), dir.path());
    EXPECT_EQ(Resources::path(QStringLiteral("sounds/activation.aif")), dir.path() + QStringLiteral("/sounds/activation.aif"));
    // The override folder holds only sounds/activation.aif, so the word list must come back empty:
    // no fallback to the build tree's copy.
    EXPECT_TRUE(Resources::path(QStringLiteral("common-words-20k.txt")).isEmpty());
}

TEST(Installation, InstalledMeansTheDesktopEntryIsBesideTheBinary)
{
    QTemporaryDir dir;
    const QString bin = dir.path() + QStringLiteral("/usr/bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    EXPECT_FALSE(Installation::isInstalled(bin));
    // A directory at the exact entry path is created first to show that a folder of that name is
    // not enough.
    ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/usr/share/applications/com.kiv.Kiv.desktop")));
    EXPECT_FALSE(Installation::isInstalled(bin)) << "a folder of that name is no entry";
    ASSERT_TRUE(QDir().rmdir(dir.path() + QStringLiteral("/usr/share/applications/com.kiv.Kiv.desktop")));
    QFile entry(Installation::desktopEntry(bin));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.close();
    EXPECT_TRUE(Installation::isInstalled(bin));
    // An empty binary folder is never treated as installed.
    EXPECT_FALSE(Installation::isInstalled(QString()));
}

}  // namespace
