#include "core/Resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString Resources::folder()
{
    const QString fromEnvironment = qEnvironmentVariable("KIV_RESOURCES_DIR");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    // An installed layout: <prefix>/bin/kiv with <prefix>/share/kiv/resources.
    if (QCoreApplication::instance()) {
        const QString installed = QCoreApplication::applicationDirPath() + QStringLiteral("/../share/kiv/resources");
        if (QFileInfo(installed).isDir())
            return QDir::cleanPath(installed);
    }
    return QStringLiteral(KIV_SOURCE_RESOURCES);
}

QString Resources::path(const QString& relativePath)
{
    const QString candidate = folder() + QLatin1Char('/') + relativePath;
    return QFileInfo::exists(candidate) ? candidate : QString();
}
