/*
 * Tests the login-item layer in two ways. LoginItemService runs against a FakeLoginItems swapped
 * in as the shared LoginItems through a scoped ScopedShared object. The XdgAutostart backend runs
 * against real files in temporary folders. The XdgAutostart tests pin the generated entry text and
 * the Exec quoting, which an independent parser reads back. They also check which program is
 * chosen to start at login, how existing entries are read for status, and how registering,
 * unregistering and failed writes behave.
 */
#include "FakeLoginItems.h"
#include "QtPrinters.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "platform/linux/XdgAutostart.h"
#include "system/LoginItemService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Reads an Exec argument back as a launcher following the Desktop Entry rules would: string
// escapes first, then the quoting, then "%%". Independent of the writer on purpose.
QString readExecArgument(const QString& value)
{
    // First pass undoes the string-value escapes \s, \n, \t, \r and \\. Any other backslash pair
    // is kept as both characters so the quoting pass below still sees it, and a lone trailing
    // backslash is copied as it is. Example: the file text \\" becomes \", which the quoting pass
    // then reads as a literal quote.
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == QLatin1Char('\\') && i + 1 < value.size()) {
            const QChar next = value[++i];
            if (next == QLatin1Char('s'))
                unescaped += QLatin1Char(' ');
            else if (next == QLatin1Char('n'))
                unescaped += QLatin1Char('\n');
            else if (next == QLatin1Char('t'))
                unescaped += QLatin1Char('\t');
            else if (next == QLatin1Char('r'))
                unescaped += QLatin1Char('\r');
            else if (next == QLatin1Char('\\'))
                unescaped += QLatin1Char('\\');
            else
                unescaped += QLatin1Char('\\') + QString(next);
        } else {
            unescaped += value[i];
        }
    }
    QString argument;
    // Second pass: a quoted argument must end with a quote and be at least two characters long, so
    // a lone " counts as unterminated. Inside the quotes a backslash takes the next character
    // literally, and an unescaped quote is an error.
    if (unescaped.startsWith(QLatin1Char('"'))) {
        if (!unescaped.endsWith(QLatin1Char('"')) || unescaped.size() < 2)
            return QStringLiteral("<unterminated>");
        const QString inner = unescaped.mid(1, unescaped.size() - 2);
        for (qsizetype i = 0; i < inner.size(); ++i) {
            if (inner[i] == QLatin1Char('\\') && i + 1 < inner.size())
                argument += inner[++i];
            else if (inner[i] == QLatin1Char('"'))
                return QStringLiteral("<bare quote inside>");
            else
                argument += inner[i];
        }
    } else {
        // An unquoted argument may hold none of these reserved characters. Finding one returns a
        // marker that no test path equals, so the comparison in the round-trip test fails with a
        // readable value.
        static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
        for (QChar c : unescaped)
            if (reserved.contains(c))
                return QStringLiteral("<unquoted reserved character>");
        argument = unescaped;
    }
    // Last pass turns %% into %. Any other %, such as a field code like %f or a lone trailing %,
    // returns a marker, because a launcher would substitute or reject it rather than pass it
    // through.
    QString result;
    for (qsizetype i = 0; i < argument.size(); ++i) {
        if (argument[i] == QLatin1Char('%')) {
            if (i + 1 < argument.size() && argument[i + 1] == QLatin1Char('%')) {
                result += QLatin1Char('%');
                ++i;
            } else {
                return QStringLiteral("<field code>");
            }
        } else {
            result += argument[i];
        }
    }
    return result;
}

// Returns an empty string when the file cannot be opened, so a missing entry compares as empty
// text.
QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// True only if the file opened and every byte was written. WriteOnly truncates an existing file,
// so rewriting the same path leaves no tail of longer earlier text.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

}  // namespace

// Each case sets the fake's current status and the wanted state, then counts platform calls.
// Enabling registers for every status except enabled, and disabling unregisters for every status
// except notRegistered. So requiresApproval and notFound lead to a call in either direction.
TEST(LoginItemService, CallsThePlatformOnlyWhenTheStatusDiffers)
{
    struct Case {
        LoginItemStatus status;
        bool enable;
        int registrations;
        int unregistrations;
    };
    const QList<Case> cases = {
        {LoginItemStatus::enabled, true, 0, 0},          {LoginItemStatus::notRegistered, true, 1, 0},
        {LoginItemStatus::requiresApproval, true, 1, 0}, {LoginItemStatus::notFound, true, 1, 0},
        {LoginItemStatus::notRegistered, false, 0, 0},   {LoginItemStatus::enabled, false, 0, 1},
        {LoginItemStatus::requiresApproval, false, 0, 1}, {LoginItemStatus::notFound, false, 0, 1},
    };
    for (const Case& c : cases) {
        // Names the failing case by its status number and flag.
        SCOPED_TRACE(testing::Message() << "status " << int(c.status) << " enable " << c.enable);
        auto items = std::make_shared<FakeLoginItems>();
        items->current = c.status;
        // A fresh fake is installed as the shared LoginItems for this iteration only, so call
        // counts from one case never add to the next.
        const TestSupport::ScopedShared<LoginItems> sharedLoginItems{items};
        LoginItemService::setEnabled(c.enable);
        EXPECT_EQ(items->registrations, c.registrations);
        EXPECT_EQ(items->unregistrations, c.unregistrations);
    }
}

// The fake's failure text must arrive unchanged in the thrown LoginItemError after exactly one
// registration attempt, and the status afterwards stays notRegistered.
TEST(LoginItemService, PassesThePlatformErrorOnWithoutRetrying)
{
    auto items = std::make_shared<FakeLoginItems>();
    items->failure = QStringLiteral("The operation couldn’t be completed.");
    const TestSupport::ScopedShared<LoginItems> sharedLoginItems{items};
    try {
        LoginItemService::setEnabled(true);
        // Reached only if setEnabled returned without throwing.
        ADD_FAILURE() << "no error";
    } catch (const LoginItemError& error) {
        EXPECT_EQ(error.localizedDescription(), QStringLiteral("The operation couldn’t be completed."));
    }
    EXPECT_EQ(items->registrations, 1);
    EXPECT_EQ(LoginItemService::status(), LoginItemStatus::notRegistered);
}

TEST(XdgAutostart, EntryText)
{
    // Pins the whole entry for a plain path: one key per line, and the same path in TryExec and
    // Exec when no quoting is needed.
    EXPECT_EQ(XdgAutostart::entryText(QStringLiteral("/usr/bin/kiv")),
              QStringLiteral("[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Kiv\n"
                             "TryExec=/usr/bin/kiv\n"
                             "Exec=/usr/bin/kiv\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n"));
    // TryExec is a plain string: no Exec quoting, only the string escapes.
    const QString odd = XdgAutostart::entryText(QStringLiteral("/opt/50% off/back\\slash/kiv"));
    EXPECT_TRUE(odd.contains(QStringLiteral("\nTryExec=/opt/50% off/back\\\\slash/kiv\n"))) << odd.toStdString();
}

// The session's own validator accepts the entry, whatever the path looks like.
TEST(XdgAutostart, EntryPassesTheDesktopFileValidator)
{
    // Skips rather than fails where the validator program is not on PATH.
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty())
        GTEST_SKIP() << "desktop-file-validate is not installed (tools/setup-debian.sh installs it)";
    QTemporaryDir dir;
    // The paths cover a space, a % together with shell characters, and non-ASCII letters with
    // double quotes, each of which forces quoting or escaping.
    for (const QString& path : {QStringLiteral("/usr/bin/kiv"), QStringLiteral("/home/ann/My Apps/kiv"),
             QStringLiteral("/tmp/100% sure/$x/`id`/kiv"), QStringLiteral("/tmp/ünï \"q\"/kiv")}) {
        SCOPED_TRACE(path.toStdString());
        // The same file name is rewritten for each path.
        const QString entry = dir.path() + QStringLiteral("/kiv.desktop");
        ASSERT_TRUE(writeFile(entry, XdgAutostart::entryText(path).toUtf8()));
        QProcess process;
        // Merged channels let one readAll carry both errors and warnings.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(validator, {entry});
        // 30000 ms bounds the wait, so a hung validator fails the case instead of stalling the
        // run.
        ASSERT_TRUE(process.waitForFinished(30000));
        // The message after EXPECT_EQ is only evaluated on failure. When the exit code is 0, the
        // output is still unread at the next line and must be empty there.
        EXPECT_EQ(process.exitCode(), 0) << process.readAll().toStdString();
        EXPECT_EQ(process.readAll().trimmed(), QByteArray()) << "no warnings either";
    }
}

// A fixture of an installed prefix (bin/kiv beside share/applications/<id>.desktop), a build
// (build/src/kiv beside build/share/kiv/resources) and a stray kiv without the installed layout.
TEST(XdgAutostart, LoginProgramPrefersAnInstalledKiv)
{
    QTemporaryDir dir;
    // Makes an owner-executable script at path, creating its folders first, and returns the path.
    auto makeProgram = [&](const QString& path) {
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        EXPECT_TRUE(writeFile(path, "#!/bin/sh\n"));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    };
    // An installation is a bin/kiv with a share/applications entry under the same prefix.
    auto makeInstalled = [&](const QString& prefix) {
        EXPECT_TRUE(QDir().mkpath(prefix + QStringLiteral("/share/applications")));
        EXPECT_TRUE(writeFile(prefix + QStringLiteral("/share/applications/com.kiv.Kiv.desktop"), "[Desktop Entry]\n"));
        return makeProgram(prefix + QStringLiteral("/bin/kiv"));
    };
    const QString root = dir.path();
    const QString usrLocal = makeInstalled(root + QStringLiteral("/usr/local"));
    const QString usr = makeInstalled(root + QStringLiteral("/usr"));
    const QString build = makeProgram(root + QStringLiteral("/work/build/src/kiv"));
    // The build's resources folder, matching the layout described above; the mkpath result is not
    // checked.
    QDir().mkpath(root + QStringLiteral("/work/build/share/kiv/resources"));
    const QString stray = makeProgram(root + QStringLiteral("/home/ann/bin/kiv"));
    // An installed layout whose kiv is not executable is no installation to start.
    makeInstalled(root + QStringLiteral("/opt/broken"));
    // Drops the execute bit, so this layout is complete but its program cannot be started.
    QFile::setPermissions(root + QStringLiteral("/opt/broken/bin/kiv"), QFile::ReadOwner | QFile::WriteOwner);

    struct Case {
        const char* what;
        QString running;
        QStringList path;
        QString expected;
    };
    // The cases show the rules. A running installed kiv is kept even when another installation
    // comes first on the path. A running build or stray kiv is replaced by the first complete,
    // executable installation among the absolute path entries. It is kept when there is no such
    // installation, and relative or empty entries are never searched.
    const QList<Case> cases = {
        {"installed, nothing on the path", usr, {}, usr},
        {"installed, another installation first on the path", usr, {root + "/usr/local/bin", root + "/usr/bin"}, usr},
        {"a build, nothing installed", build, {root + "/home/ann/bin"}, build},
        {"a build, installed on the path", build, {root + "/home/ann/bin", root + "/usr/bin"}, usr},
        {"a build, the first installation on the path wins", build, {root + "/usr/local/bin", root + "/usr/bin"}, usrLocal},
        {"a build, a broken installation is skipped", build, {root + "/opt/broken/bin", root + "/usr/bin"}, usr},
        {"a build, relative path entries are ignored", build, {QStringLiteral("bin"), QStringLiteral("")}, build},
        {"a stray kiv without the layout is no installation", stray, {root + "/home/ann/bin"}, stray},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(XdgAutostart::loginProgram(c.running, c.path), c.expected);
    }
}

TEST(XdgAutostart, ExecQuoting)
{
    struct Case {
        QString path;
        QString exec;
    };
    const QList<Case> cases = {
        {QStringLiteral("/usr/bin/kiv"), QStringLiteral("/usr/bin/kiv")},
        {QStringLiteral("/opt/My Apps/kiv"), QStringLiteral("\"/opt/My Apps/kiv\"")},
        {QStringLiteral("/opt/100%/kiv"), QStringLiteral("/opt/100%%/kiv")},
        {QStringLiteral("/opt/50% off/kiv"), QStringLiteral("\"/opt/50%% off/kiv\"")},
        {QStringLiteral("/opt/say \"hi\"/kiv"), QStringLiteral("\"/opt/say \\\\\"hi\\\\\"/kiv\"")},
        {QStringLiteral("/opt/it's/kiv"), QStringLiteral("\"/opt/it's/kiv\"")},
        {QStringLiteral("/opt/$HOME/kiv"), QStringLiteral("\"/opt/\\\\$HOME/kiv\"")},
        {QStringLiteral("/opt/back\\slash/kiv"), QStringLiteral("\"/opt/back\\\\\\\\slash/kiv\"")},
        {QStringLiteral("/opt/`tick`/kiv"), QStringLiteral("\"/opt/\\\\`tick\\\\`/kiv\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // Compared as exact text, so any change in which characters trigger quoting shows here.
        EXPECT_EQ(XdgAutostart::execArgument(c.path), c.exec);
    }
}

TEST(XdgAutostart, ExecReadsBackAsTheSamePath)
{
    // Paths with field codes, quotes of both kinds, doubled backslashes, shell syntax, a tab, a
    // newline and non-ASCII letters.
    const QStringList paths = {
        QStringLiteral("/home/ann/Apps/kiv"),        QStringLiteral("/home/ann/My Apps/kiv"),
        QStringLiteral("/tmp/a\"b'c/kiv"),           QStringLiteral("/tmp/100% sure/%f/kiv"),
        QStringLiteral("/tmp/x\\y\\\\z/kiv"),        QStringLiteral("/tmp/$(rm -rf ~);`id`/kiv"),
        QStringLiteral("/tmp/tab\there/new\nline"),  QStringLiteral("/tmp/<>|&*?#~/kiv"),
        QStringLiteral("/tmp/ünïcødé/kiv"),
    };
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        const QString exec = XdgAutostart::execArgument(path);
        // A raw newline would end the key early, so it may only appear as the \n escape.
        EXPECT_FALSE(exec.contains(QLatin1Char('\n'))) << "one line per key";
        // Reading the written value back through the independent parser must give the exact path.
        EXPECT_EQ(readExecArgument(exec), path);
    }
}

TEST(XdgAutostart, RegistersReadsAndRemovesTheEntry)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/config/autostart");
    // The folder does not exist yet.
    XdgAutostart autostart(QStringLiteral("kiv"), QStringLiteral("/opt/My Apps/kiv"), folder);
    // The entry path is the folder plus the id and .desktop.
    EXPECT_EQ(autostart.entryPath(), folder + QStringLiteral("/kiv.desktop"));
    EXPECT_EQ(autostart.status(), LoginItemStatus::notRegistered);

    autostart.registerApp();  // creates the missing folder
    EXPECT_EQ(autostart.status(), LoginItemStatus::enabled);
    // Registering writes exactly entryText of the given program.
    EXPECT_EQ(readFile(autostart.entryPath()), XdgAutostart::entryText(QStringLiteral("/opt/My Apps/kiv")));
    // Hidden files are listed too, so a dot-named leftover from the write would fail this.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("kiv.desktop")})
        << "no temporary file is left behind";

    autostart.unregisterApp();
    EXPECT_FALSE(QFile::exists(autostart.entryPath()));
    EXPECT_EQ(autostart.status(), LoginItemStatus::notRegistered);
    // A second unregister with no file must not throw.
    autostart.unregisterApp();  // nothing there: nothing to do
}

TEST(XdgAutostart, StatusOfExistingEntries)
{
    struct Case {
        QByteArray text;
        LoginItemStatus status;
    };
    // Status reads only the [Desktop Entry] group. Hidden=true or X-GNOME-Autostart-enabled=false
    // disables the entry, and the opposite values or other keys leave it enabled. Text without
    // that group, or empty text, counts as notRegistered.
    const QList<Case> cases = {
        {"[Desktop Entry]\nType=Application\nExec=kiv\n", LoginItemStatus::enabled},
        {"[Desktop Entry]\nExec=kiv\nHidden=true\n", LoginItemStatus::notRegistered},
        {"[Desktop Entry]\nExec=kiv\nHidden=false\n", LoginItemStatus::enabled},
        {"[Desktop Entry]\nExec=kiv\nX-GNOME-Autostart-enabled=false\n", LoginItemStatus::notRegistered},
        {"[Desktop Entry]\nExec=kiv\nX-GNOME-Autostart-enabled=true\n", LoginItemStatus::enabled},
        // Keys of another group do not count.
        {"[Desktop Entry]\nExec=kiv\n[Desktop Action x]\nHidden=true\n", LoginItemStatus::enabled},
        {"garbage \x01\x02 without a group\n", LoginItemStatus::notRegistered},
        {"", LoginItemStatus::notRegistered},
    };
    QTemporaryDir dir;
    XdgAutostart autostart(QStringLiteral("kiv"), QStringLiteral("/usr/bin/kiv"), dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // Each case overwrites the same entry file, so status is read from the new text each time.
        ASSERT_TRUE(writeFile(autostart.entryPath(), c.text));
        EXPECT_EQ(autostart.status(), c.status);
    }
}

TEST(XdgAutostart, DisabledOrMalformedEntryIsReplacedWhole)
{
    QTemporaryDir dir;
    XdgAutostart autostart(QStringLiteral("kiv"), QStringLiteral("/usr/bin/kiv"), dir.path());
    // Two instances share the folder: the shared one is driven by LoginItemService, and the local
    // one only supplies the entry path to inspect.
    const TestSupport::ScopedShared<LoginItems> sharedLoginItems{std::make_shared<XdgAutostart>(QStringLiteral("kiv"), QStringLiteral("/usr/bin/kiv"), dir.path())};
    // A hidden entry with extra keys, then a file with a broken group header and invalid UTF-8.
    for (const QByteArray& old : {QByteArray("[Desktop Entry]\nName=Old\nExec=/old/kiv --flag\nHidden=true\nX-Extra=1\n"),
                                  QByteArray("[Desktop Entry\nExec=/old/kiv\n\xff\xfe")}) {
        ASSERT_TRUE(writeFile(autostart.entryPath(), old));
        LoginItemService::setEnabled(true);
        // Enabling must replace the old file with exactly the fresh entry text rather than merge
        // keys into it.
        EXPECT_EQ(readFile(autostart.entryPath()), XdgAutostart::entryText(QStringLiteral("/usr/bin/kiv")));
        EXPECT_EQ(LoginItemService::status(), LoginItemStatus::enabled);
    }
    // Disabling through the service then removes the file.
    LoginItemService::setEnabled(false);
    EXPECT_FALSE(QFile::exists(autostart.entryPath()));
}

TEST(XdgAutostart, UnwritableFolderFailsWithADescription)
{
    QTemporaryDir dir;
    // A file where the folder should be: no folder can be made there, whoever runs the test.
    ASSERT_TRUE(writeFile(dir.path() + QStringLiteral("/blocked"), "x"));
    XdgAutostart blocked(QStringLiteral("kiv"), QStringLiteral("/usr/bin/kiv"), dir.path() + QStringLiteral("/blocked/autostart"));
    // The folder cannot be made, so registering throws and the status stays notRegistered.
    EXPECT_THROW(blocked.registerApp(), LoginItemError);
    EXPECT_EQ(blocked.status(), LoginItemStatus::notRegistered);

    // The entry's own name is taken by a folder: the write fails and the folder stays.
    XdgAutostart occupied(QStringLiteral("kiv"), QStringLiteral("/usr/bin/kiv"), dir.path());
    // mkpath on the entry path leaves a folder exactly where the file should go.
    ASSERT_TRUE(QDir().mkpath(occupied.entryPath()));
    try {
        occupied.registerApp();
        ADD_FAILURE() << "no error";
    } catch (const LoginItemError& error) {
        // The description must name the entry path; what() is printed if it does not.
        EXPECT_TRUE(error.localizedDescription().contains(occupied.entryPath())) << error.what();
    }
    // The failed write must not remove the folder in the way.
    EXPECT_TRUE(QFileInfo(occupied.entryPath()).isDir());
}

// A disk that takes no more bytes: registering fails with the reason, and an entry already there stays as it was.
TEST(XdgAutostart, AFailedWriteIsReportedAndLeavesTheOldEntry)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/autostart");
    XdgAutostart before(QStringLiteral("kiv"), QStringLiteral("/usr/bin/kiv"), folder);
    // Writes a real entry whose bytes are kept for comparison.
    before.registerApp();
    const QByteArray kept = readFile(before.entryPath()).toUtf8();
    ASSERT_FALSE(kept.isEmpty());

    auto registerOnFullDisk = [&](XdgAutostart& autostart) -> std::string {
        // Held only around the registration, so the reads that follow are not limited.
        TestSupport::FileSizeLimit full(8);
        try {
            autostart.registerApp();
        } catch (const LoginItemError& e) {
            return e.what();
        }
        return "no error";
    };
    // Same id and folder, but another program. The rewrite fails with the write error, the old
    // bytes stay, and status still reports enabled from the old entry.
    XdgAutostart moved(QStringLiteral("kiv"), QStringLiteral("/opt/Elsewhere/kiv"), folder);
    EXPECT_NE(registerOnFullDisk(moved).find("Couldn't write"), std::string::npos);
    EXPECT_EQ(readFile(before.entryPath()).toUtf8(), kept);
    EXPECT_EQ(moved.status(), LoginItemStatus::enabled);  // the old entry still starts Kiv

    // A new id has no entry to fall back on. The failed write leaves no file of its own and no
    // temporary file, so kiv.desktop is still the only file in the folder.
    XdgAutostart fresh(QStringLiteral("kiv-other"), QStringLiteral("/usr/bin/kiv"), folder);
    EXPECT_NE(registerOnFullDisk(fresh).find("Couldn't write"), std::string::npos);
    EXPECT_EQ(fresh.status(), LoginItemStatus::notRegistered);
    EXPECT_FALSE(QFileInfo::exists(fresh.entryPath()));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("kiv.desktop")})
        << "no temporary file is left behind";
}
