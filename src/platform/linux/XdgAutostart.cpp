/*
 * Manages an autostart desktop entry. The constructor fills in the program and folder when they
 * are empty. entryText builds the file's text, quoting and escaping the executable once for
 * TryExec and once for Exec. registerApp writes that text over entryPath, and unregisterApp
 * deletes it. status parses only the [Desktop Entry] group, with a small reader, and treats a
 * missing file, a missing group, Hidden=true or X-GNOME-Autostart-enabled=false as not registered.
 */
#include "platform/linux/XdgAutostart.h"

#include "core/Installation.h"
#include "core/JsonFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

#include <optional>

namespace {

bool needsQuoting(const QString& argument)
{
    // An empty argument also needs quotes, because it would otherwise vanish from the command
    // line.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    if (argument.isEmpty())
        return true;
    for (QChar c : argument)
        if (reserved.contains(c))
            return true;
    return false;
}

// The general escapes of a string value, applied after the Exec quoting.
QString escapeStringValue(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (QChar c : value) {
        switch (c.unicode()) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The [Desktop Entry] group's keys, or none when the file has no such group.
std::optional<QHash<QString, QString>> readDesktopEntryGroup(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Lines are trimmed before parsing, so indentation and a trailing carriage return do not
    // matter.
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    QHash<QString, QString> keys;
    bool inGroup = false;
    bool sawGroup = false;
    for (QString line : lines) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Every later group header switches collection off again. A repeated [Desktop Entry]
            // header switches it back on and merges its keys into the same hash.
            inGroup = line == QLatin1String("[Desktop Entry]");
            sawGroup = sawGroup || inGroup;
            continue;
        }
        if (!inGroup)
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Lines with no '=' are skipped, and so are lines starting with '=', since they have an
        // empty key.
        if (equals <= 0)
            continue;
        // QHash::insert replaces an existing value, so a repeated key keeps its last value.
        keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    if (!sawGroup)
        return std::nullopt;
    return keys;
}

}  // namespace

XdgAutostart::XdgAutostart(QString appId, QString executable, QString folder)
    : m_appId(std::move(appId))
    , m_executable(std::move(executable))
    , m_folder(std::move(folder))
{
    // PATH is split at ':' with empty pieces dropped, so "/usr/bin::/bin" searches two folders.
    if (m_executable.isEmpty())
        m_executable = loginProgram(QCoreApplication::applicationFilePath(),
            qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts));
    if (m_folder.isEmpty())
        m_folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

QString XdgAutostart::entryPath() const { return m_folder + QLatin1Char('/') + m_appId + QStringLiteral(".desktop"); }

QString XdgAutostart::execArgument(const QString& argument)
{
    QString quoted;
    // For example, "/opt/my app/prog" contains a space and becomes "\"/opt/my app/prog\"", while
    // "/usr/bin/prog" stays bare.
    if (needsQuoting(argument)) {
        quoted += QLatin1Char('"');
        for (QChar c : argument) {
            // Inside the quotes, only these four characters get a backslash. So a\b becomes "a\\b"
            // here, and escapeStringValue then doubles both backslashes to four.
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        quoted += QLatin1Char('"');
    } else {
        quoted = argument;
    }
    // Percent signs introduce field codes in Exec, so "50%" is written "50%%". This is done on the
    // quoted text, before the string escapes.
    quoted.replace(QLatin1Char('%'), QLatin1String("%%"));
    return escapeStringValue(quoted);
}

QString XdgAutostart::loginProgram(const QString& runningBinary, const QStringList& searchPath)
{
    // A binary already running from an installation is used as-is, without searching the path.
    if (Installation::isInstalled(QFileInfo(runningBinary).path()))
        return runningBinary;
    const QString installed = Installation::installedProgram(searchPath);
    // If the path search finds no installed program, the running binary is used.
    return installed.isEmpty() ? runningBinary : installed;
}

QString XdgAutostart::entryText(const QString& executable)
{
    // TryExec receives only the string escapes, because it holds a plain path. Exec receives the
    // full argument quoting.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Kiv\n"
                          "TryExec=%1\n"
                          "Exec=%2\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(escapeStringValue(executable), execArgument(executable));
}

LoginItemStatus XdgAutostart::status()
{
    const auto keys = readDesktopEntryGroup(entryPath());
    if (!keys)
        return LoginItemStatus::notRegistered;
    // Values are compared exactly: "True" or "1" does not count as hidden.
    if (keys->value(QStringLiteral("Hidden")) == QLatin1String("true"))
        return LoginItemStatus::notRegistered;
    if (keys->value(QStringLiteral("X-GNOME-Autostart-enabled")) == QLatin1String("false"))
        return LoginItemStatus::notRegistered;
    return LoginItemStatus::enabled;
}

void XdgAutostart::registerApp()
{
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(m_folder))
        throw LoginItemError(QStringLiteral("Couldn't create the folder “%1”.").arg(m_folder));
    // Written whole under a temporary name and renamed over the old entry only when every byte
    // reached the disk: a full disk shows at the flush, and a half-written entry is never left.
    QString error;
    if (!JsonFile::writeBytes(entryPath(), entryText(m_executable).toUtf8(), &error))
        throw LoginItemError(QStringLiteral("Couldn't write “%1”: %2").arg(entryPath(), error));
}

void XdgAutostart::unregisterApp()
{
    QFile file(entryPath());
    // QFileInfo::exists is false for a dangling symlink, so isSymLink is checked too. That way a
    // broken link is still removed. A missing entry is not an error.
    if (!QFileInfo::exists(entryPath()) && !QFileInfo(entryPath()).isSymLink())
        return;
    if (!file.remove())
        throw LoginItemError(QStringLiteral("Couldn't remove “%1”: %2").arg(entryPath(), file.errorString()));
}
