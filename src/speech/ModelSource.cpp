/*
 * Builds the download address of a Whisper model archive and the local paths of installed, staging
 * and marker folders under the install directory. Every path is derived from a variant name
 * through folderName(). The host can be overridden at run time, but only by a valid http(s)
 * address with a host.
 */
#include "speech/ModelSource.h"

#include "core/Log.h"
#include "core/Paths.h"

#include <QFileInfo>
#include <QUrlQuery>

#ifndef KIV_MODEL_HOST_DEFAULT
#define KIV_MODEL_HOST_DEFAULT "https://models.kiv.invalid/whisper"
#endif

namespace {
// Requires a parsed URL with a non-empty host and an http or https scheme, compared
// case-insensitively.
bool isHttpURL(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}
}  // namespace

QUrl ModelSource::baseURL()
{
    const QString fromEnvironment = qEnvironmentVariable("KIV_MODEL_HOST");
    if (!fromEnvironment.isEmpty()) {
        // Strict parsing turns a malformed value into an invalid URL, which then falls back to the
        // built-in host.
        const QUrl url(fromEnvironment, QUrl::StrictMode);
        if (isHttpURL(url))
            return url;
        // The warning is logged once per process, although every call that sees a rejected value
        // falls back.
        static bool warned = false;
        if (!warned) {
            warned = true;
            Log::line(QStringLiteral("[KIV] KIV_MODEL_HOST is not an http(s) address; using the built-in model host"));
        }
    }
    return QUrl(QStringLiteral(KIV_MODEL_HOST_DEFAULT));
}

QUrl ModelSource::archiveURL(const QString& variant)
{
    QUrl url = baseURL();
    QString path = url.path();
    // Ensures exactly one slash before the file name. For example, a base with an empty path
    // becomes "/openai_whisper-<variant>.zip".
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + folderName(variant) + QStringLiteral(".zip"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("v"), QStringLiteral("3"));
    // Setting the query replaces any query that the base address carried.
    url.setQuery(query);
    return url;
}

QString ModelSource::installDirectory()
{
    return Paths::applicationSupport() + QStringLiteral("/Models");
}

QString ModelSource::folderName(const QString& variant)
{
    return QStringLiteral("openai_whisper-") + variant;
}

QString ModelSource::localFolder(const QString& variant)
{
    return installDirectory() + QLatin1Char('/') + folderName(variant);
}

std::optional<QString> ModelSource::installedFolder(const QString& variant)
{
    const QString folder = localFolder(variant);
    // Any item counts, a dangling link included.
    const QFileInfo info(folder);
    // A symbolic link is counted even when its target is missing, because exists() follows links.
    if (info.exists() || info.isSymLink())
        return folder;
    return std::nullopt;
}

QString ModelSource::stagingFolder(const QString& variant)
{
    return installDirectory() + QStringLiteral("/.staging-") + variant;
}

QString ModelSource::markerFile(const QString& variant)
{
    return installDirectory() + QStringLiteral("/.bad-cdn-") + variant;
}

bool ModelSource::isUsableVariant(const QString& variant)
{
    // Only '/' and NUL are rejected, so the variant stays a single name inside installDirectory().
    return !variant.isEmpty() && !variant.contains(QLatin1Char('/')) && !variant.contains(QChar(u'\0'));
}
