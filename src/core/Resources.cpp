/*
 * Finds the resources folder, with the environment variable taking precedence, and checks whether
 * a named resource exists there.
 */
#include "core/Resources.h"

#include "core/Installation.h"

#include <QFileInfo>

QString Resources::folder()
{
    const QString fromEnvironment = qEnvironmentVariable("KIV_RESOURCES_DIR");
    // The variable's value is used as given, without checking that the folder exists.
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return Installation::resourcesFolder(Installation::binaryFolder());
}

QString Resources::path(const QString& relativePath)
{
    const QString candidate = folder() + QLatin1Char('/') + relativePath;
    return QFileInfo::exists(candidate) ? candidate : QString();
}
