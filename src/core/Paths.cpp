/*
 * Resolves the data, cache and configuration folders from the XDG variables, falling back below
 * the home folder. Each call creates its folder; the data and configuration folders also get
 * owner-only permissions.
 */
#include "core/Paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {
// Example: with XDG_CACHE_HOME unset or set to "tmp/cache", the result is home + "/.cache";
// "/var/x/../y" is cleaned to "/var/y".
QString xdgFolder(const char* variable, const QString& fallbackUnderHome)
{
    const QString value = qEnvironmentVariable(variable);
    // The XDG rules ignore relative paths.
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::homePath() + QLatin1Char('/') + fallbackUnderHome;
}
}  // namespace

bool Paths::ensurePrivateFolder(const QString& path)
{
    if (!QDir().mkpath(path))
        return false;
    // Applied whether or not the folder was new, so an existing folder is narrowed to owner-only;
    // only the last component is changed.
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString Paths::applicationSupport()
{
    const QString path = xdgFolder("XDG_DATA_HOME", QStringLiteral(".local/share")) + QStringLiteral("/Kiv");
    // The result of creation is not checked; the path is returned either way.
    ensurePrivateFolder(path);
    return path;
}

QString Paths::caches()
{
    const QString path = xdgFolder("XDG_CACHE_HOME", QStringLiteral(".cache"));
    QDir().mkpath(path);
    return path;
}

QString Paths::configuration()
{
    const QString path = xdgFolder("XDG_CONFIG_HOME", QStringLiteral(".config")) + QStringLiteral("/Kiv");
    ensurePrivateFolder(path);
    return path;
}
