/*
 * Tests that the X11 frontmost-application reader reports nothing when no display can be reached,
 * and that desktop entry lookup matches candidate ids and window classes and picks the name for
 * the user's language. The DesktopEntryTest fixture writes .desktop files into the writable
 * applications folder, and TearDown removes every file it wrote, so each lookup runs against real
 * files on disk.
 */
#include "QtPrinters.h"
#include "TestSupport.h"
#include "platform/linux/DesktopEntry.h"
#include "platform/linux/X11FrontmostApplication.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QStandardPaths>
#include <gtest/gtest.h>

namespace {

TEST(X11FrontmostApplication, NoDisplayGivesNone)
{
    // qputenv changes the whole process's environment, so the old DISPLAY is put back after the
    // loop.
    const QByteArray saved = qgetenv("DISPLAY");
    // The two cases are an unset display and a display number with no server behind it.
    for (const QByteArray& name : {QByteArray(), QByteArray(":4093")}) {
        qputenv("DISPLAY", name);
        TestSupport::LogCapture log;
        X11FrontmostApplication reader;
        EXPECT_FALSE(reader.isConnected());
        EXPECT_FALSE(reader.current().has_value());
        // Asking twice lets the next line check that the reason is logged once in all, not on each
        // query.
        EXPECT_FALSE(reader.current().has_value());
        EXPECT_EQ(log.lines().size(), 1) << "says why once";
    }
    qputenv("DISPLAY", saved);
}

class DesktopEntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
        // The folder may not exist yet, and the files written into it would fail to open without
        // it.
        QDir().mkpath(folder);
    }
    void TearDown() override
    {
        for (const QString& path : written)
            QFile::remove(path);
    }
    void write(const QString& path, const QByteArray& text)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        // The path is recorded only after a successful open, because the failing ASSERT_TRUE
        // returns from write early.
        written << path;
    }
    void writeApp(const QString& id, const QByteArray& text) { write(folder + '/' + id + ".desktop", text); }

    QString folder;
    QStringList written;
};

TEST_F(DesktopEntryTest, FindsByIdThenByWindowClass)
{
    // The \s escape must read as a space, and the Name in the later action group must not replace
    // the entry's own Name.
    writeApp("org.kivtest.Writer",
        "# comment\n[Desktop Entry]\nType=Application\nName=Kiv\\sWriter\nName[de]=Kiv Schreiber\n"
        "Exec=kivtest-writer\n\n[Desktop Action new]\nName=New Window\n");
    writeApp("kivtest-browser", "[Desktop Entry]\nName = Kiv Test Browser\nType=Application\n");
    // StartupWMClass lets a window class reach an entry whose id differs from it.
    writeApp("kivtest-suite", "[Desktop Entry]\nType=Application\nName=Kiv Suite\nStartupWMClass=KivSuiteMain\n");
    writeApp("kivtest-hidden", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n");
    writeApp("kivtest-link", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org\n");
    // Outside the applications folder: a window hint must not reach it.
    write(QFileInfo(folder).path() + "/kivtest-outside.desktop", "[Desktop Entry]\nType=Application\nName=Out\n");

    struct Case {
        QStringList candidates;
        QString windowClass;
        std::optional<QString> id;
        QString name;
    };
    // nullopt in the id field means that no entry may be found.
    const Case cases[] = {
        {{"org.kivtest.Writer"}, "Writer", "org.kivtest.Writer", "Kiv Writer"},
        // WM_CLASS classes are capitalised; desktop ids usually are not.
        {{"Kivtest-browser"}, "Kivtest-browser", "kivtest-browser", "Kiv Test Browser"},
        {{"Navigator", "KivSuiteMain"}, "KivSuiteMain", "kivtest-suite", "Kiv Suite"},
        {{"kivsuitemain"}, "KIVSUITEMAIN", "kivtest-suite", "Kiv Suite"},
        {{"kivtest-hidden"}, "kivtest-hidden", std::nullopt, QString()},
        {{"kivtest-link"}, QString(), std::nullopt, QString()},
        {{"../kivtest-outside", "/etc/passwd"}, QString(), std::nullopt, QString()},
        {{}, QString(), std::nullopt, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.candidates.join(',').toStdString());
        const std::optional<DesktopEntry> entry = DesktopEntry::find(c.candidates, c.windowClass);
        // Comparing optional ids lets one check cover both the found and the not-found cases.
        EXPECT_EQ(entry ? std::optional(entry->id) : std::nullopt, c.id);
        if (entry) {
            EXPECT_EQ(entry->name, c.name);
        }
    }
}

TEST_F(DesktopEntryTest, NameFollowsTheUsersLanguage)
{
    writeApp("org.kivtest.Lingo",
        "[Desktop Entry]\nType=Application\nName=Lingo\nName[de]=Sprache\nName[pt_BR]=Idioma\n");
    // setDefault is process-wide, so the old default is restored at the end.
    const QLocale saved;
    // de_AT falls back to Name[de], while pt_PT finds no Name key for its language because only
    // pt_BR is given, so it gets the plain Name.
    const std::pair<const char*, const char*> cases[] = {{"de_AT", "Sprache"}, {"pt_BR", "Idioma"},
        {"pt_PT", "Lingo"}, {"en_US", "Lingo"}};
    for (const auto& [locale, name] : cases) {
        QLocale::setDefault(QLocale(QString::fromLatin1(locale)));
        const std::optional<DesktopEntry> entry = DesktopEntry::find({"org.kivtest.Lingo"}, QString());
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->name, QString::fromUtf8(name)) << locale;
    }
    QLocale::setDefault(saved);
}

}  // namespace
