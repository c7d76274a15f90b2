#include "core/Installation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {
// The data folder relative to the binaries' folder ("../share" for the usual layout); set by the
// build from the install directories, never an absolute path.
QString dataFolder(const QString& binaryFolder)
{
    return QDir::cleanPath(binaryFolder + QLatin1Char('/') + QStringLiteral(KIV_DATA_RELATIVE));
}
}  // namespace

QString Installation::binaryFolder()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Before the application object exists (or in programs without one).
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    return self.exists() ? QFileInfo(self.canonicalFilePath()).path() : QString();
}

QString Installation::resourcesFolder(const QString& binaryFolder)
{
    return dataFolder(binaryFolder) + QStringLiteral("/kiv/resources");
}

QString Installation::desktopEntry(const QString& binaryFolder)
{
    return dataFolder(binaryFolder) + QStringLiteral("/applications/") + QLatin1String(applicationId)
        + QStringLiteral(".desktop");
}

bool Installation::isInstalled(const QString& binaryFolder)
{
    return !binaryFolder.isEmpty() && QFileInfo(desktopEntry(binaryFolder)).isFile();
}

QString Installation::installedProgram(const QStringList& searchPath)
{
    for (const QString& folder : searchPath) {
        if (!QDir::isAbsolutePath(folder))
            continue;
        const QFileInfo program(folder + QStringLiteral("/kiv"));
        if (program.isFile() && program.isExecutable() && isInstalled(program.path()))
            return QDir::cleanPath(program.absoluteFilePath());
    }
    return {};
}
