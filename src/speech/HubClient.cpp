/*
 * Fetches model repositories from a hub over HTTP into root/models/<repo>. Repository names,
 * revisions and file paths are validated before any path or URL is built from them. Listings go
 * through a temporary file and are parsed into paths with sizes. Each missing file downloads into
 * an .incomplete partial under the snapshot's .cache folder. The download resumes from the
 * partial's size, is checked against the expected sizes, and is then renamed into place. The
 * blocking variants run the same coroutines to completion in a private event loop.
 */
#include "speech/HubClient.h"

#include "speech/DownloadError.h"
#include "speech/FileDownload.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QCoreApplication>
#include <QEvent>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <exception>
#include <optional>

namespace {

// This endpoint is used when KIV_HF_ENDPOINT is missing or is not an http(s) URL with a host.
const QString defaultHubEndpoint = QStringLiteral("https://huggingface.co");
// A listing is a small JSON document; anything far larger is not one.
constexpr qint64 maxListingBytes = 32 * 1024 * 1024;

bool isHttpURL(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

QString snapshotIn(const QString& root, const QString& repo)
{
    return root + QStringLiteral("/models/") + repo;
}

QString partialIn(const QString& root, const QString& repo, const QString& path)
{
    // For root "/r", repo "a/b" and path "x/y.bin", this gives
    // "/r/models/a/b/.cache/huggingface/download/x/y.bin.incomplete".
    return snapshotIn(root, repo) + QStringLiteral("/.cache/huggingface/download/") + path
        + QStringLiteral(".incomplete");
}

QUrl endpointURL(QUrl endpoint, const QString& tail)
{
    // One trailing slash is dropped, so an endpoint path "/mirror/" plus "/api/..." gives
    // "/mirror/api/..." rather than a double slash.
    QString path = endpoint.path();
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    endpoint.setPath(path + tail, QUrl::DecodedMode);
    // The endpoint's own query and fragment are dropped. Callers that need a query set it
    // afterwards.
    endpoint.setQuery(QString());
    endpoint.setFragment(QString());
    return endpoint;
}

QUrl resolveURL(const QUrl& endpoint, const QString& repo, const QString& path, const QString& revision)
{
    // For example, repo "a/b", revision "main" and path "config.json" give
    // "<endpoint>/a/b/resolve/main/config.json".
    return endpointURL(endpoint, QLatin1Char('/') + repo + QStringLiteral("/resolve/") + revision + QLatin1Char('/') + path);
}

bool networkRefused(const std::function<bool()>& allowed)
{
    // With no callback, the network is always allowed.
    if (!allowed || allowed())
        return false;
    // When the CI_DISABLE_NETWORK_MONITOR variable is "1", a refusal is ignored and downloads
    // proceed.
    return qEnvironmentVariable("CI_DISABLE_NETWORK_MONITOR") != QLatin1String("1");
}

DownloadError offlineError()
{
    return DownloadError(DownloadError::Kind::offline,
                         QStringLiteral("Model downloads are paused on this network (metered, constrained or offline)."));
}

void checkNames(const QString& repo, const QString& revision)
{
    if (!HubClient::isValidRepositoryId(repo))
        throw DownloadError(DownloadError::Kind::unsafeName, QStringLiteral("Invalid repository name \"%1\".").arg(repo));
    if (!HubClient::isValidRevision(revision))
        throw DownloadError(DownloadError::Kind::unsafeName, QStringLiteral("Invalid revision \"%1\".").arg(revision));
}

DownloadError httpError(int status, const QString& what)
{
    return DownloadError(DownloadError::Kind::http, QStringLiteral("Could not download %1 (HTTP %2).").arg(what).arg(status),
                         status);
}

bool itemExists(const QString& path)
{
    const QFileInfo info(path);
    // A dangling symlink still counts as present, so it blocks neither a check nor a later
    // removal.
    return info.exists() || info.isSymLink();
}

// Runs a task to its end in a private event loop on this thread; rethrows its failure.
template <typename T>
T runBlocking(QCoro::Task<T> task)
{
    QEventLoop loop;
    // quit() on a loop that is not yet running has no effect. A task that finishes before exec
    // would leave exec waiting forever, so done is checked first.
    bool done = false;
    // An optional holds the result, so T need not be default-constructible.
    std::optional<T> result;
    std::exception_ptr failure;
    auto wait = [&]() -> QCoro::Task<> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    // The wait coroutine lives in this local. It must stay alive until it sets done.
    QCoro::Task<> waiting = wait();
    if (!done)
        loop.exec();
    // This thread may have no loop of its own to delete the network objects later.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace

HubClient::HubClient(QString root, QUrl endpoint)
    : m_root(std::move(root))
    , m_endpoint(std::move(endpoint))
{
}

QUrl HubClient::defaultEndpoint()
{
    // StrictMode parsing makes a malformed variable invalid, so isHttpURL rejects it and the
    // default is used.
    const QUrl fromEnvironment(qEnvironmentVariable("KIV_HF_ENDPOINT"), QUrl::StrictMode);
    return isHttpURL(fromEnvironment) ? fromEnvironment : QUrl(defaultHubEndpoint);
}

bool HubClient::isValidRepositoryId(const QString& repo)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,95}/[A-Za-z0-9][A-Za-z0-9._-]{0,95}$"));
    // Dots are allowed in each part, so ".." must be refused separately. "a/b..c" matches the
    // pattern but fails here.
    return pattern.match(repo).hasMatch() && !repo.contains(QStringLiteral(".."));
}

bool HubClient::isValidRevision(const QString& revision)
{
    // A revision is one segment of up to 128 characters. A slash is not allowed, so "refs/pr/1" is
    // refused.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
    return pattern.match(revision).hasMatch() && !revision.contains(QStringLiteral(".."));
}

bool HubClient::isSafeFilePath(const QString& path)
{
    // The path is limited to 1024 characters overall and 255 per segment.
    if (path.isEmpty() || path.size() > 1024)
        return false;
    for (const QChar c : path)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('\\'))
            return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    // A first segment of ".cache" is refused, so a listed file cannot land among the partial
    // downloads.
    if (parts.first() == QLatin1String(".cache"))
        return false;
    for (const QString& part : parts)
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") || part.size() > 255)
            return false;
    return true;
}

QString HubClient::snapshotFolder(const QString& repo) const
{
    // An invalid repository gives an empty string instead of a path.
    return isValidRepositoryId(repo) ? snapshotIn(m_root, repo) : QString();
}

QUrl HubClient::fileURL(const QString& repo, const QString& path, const QString& revision) const
{
    return resolveURL(m_endpoint, repo, path, revision);
}

QString HubClient::partialFile(const QString& repo, const QString& path) const
{
    return partialIn(m_root, repo, path);
}

bool HubClient::hasFiles(const QString& repo, const QStringList& paths) const
{
    // With a valid repository and an empty list, the result is true.
    if (!isValidRepositoryId(repo))
        return false;
    for (const QString& path : paths)
        if (!isSafeFilePath(path) || !itemExists(snapshotIn(m_root, repo) + QLatin1Char('/') + path))
            return false;
    return true;
}

QCoro::Task<QList<HubClient::RemoteFile>> HubClient::listFiles(QString repo, QString revision, CancelToken cancel) const
{
    // The member calls pass this client's settings to the static coroutines, so the work itself
    // does not depend on the object.
    return listFilesIn(settings(), std::move(repo), std::move(revision), std::move(cancel));
}

QCoro::Task<QString> HubClient::download(QString repo, QList<RemoteFile> files, QString revision, CancelToken cancel,
                                         Progress progress) const
{
    return downloadIn(settings(), std::move(repo), std::move(files), std::move(revision), std::move(cancel),
                      std::move(progress));
}

QList<HubClient::RemoteFile> HubClient::listFilesBlocking(const QString& repo, const QString& revision,
                                                          CancelToken cancel) const
{
    // The task runs to completion before this returns, and any DownloadError it throws is rethrown
    // here.
    return runBlocking(listFiles(repo, revision, std::move(cancel)));
}

QString HubClient::downloadBlocking(const QString& repo, const QList<RemoteFile>& files, const QString& revision,
                                    CancelToken cancel, Progress progress) const
{
    return runBlocking(download(repo, files, revision, std::move(cancel), std::move(progress)));
}

QString HubClient::whisperRepository(const QString& variant)
{
    return QStringLiteral("openai/whisper-") + variant;
}

QList<HubClient::RemoteFile> HubClient::whisperModelFiles()
{
    // Only paths are given, so the sizes keep RemoteFile's default.
    return {{QStringLiteral("config.json")}, {QStringLiteral("model.safetensors")}, {QStringLiteral("tokenizer.json")}};
}

QCoro::Task<QList<HubClient::RemoteFile>> HubClient::listFilesIn(Settings settings, QString repo, QString revision,
                                                                CancelToken cancel)
{
    // The names are checked before the network check, so a bad name is reported even while
    // offline.
    checkNames(repo, revision);
    if (networkRefused(settings.networkAllowed))
        throw offlineError();

    // The temporary file is removed when it goes out of scope. It is closed right away, so
    // FileDownload can write to it by name.
    QTemporaryFile listing(QDir::tempPath() + QStringLiteral("/kiv-listing-XXXXXX"));
    if (!listing.open())
        throw DownloadError::file(QStringLiteral("Could not create a temporary file: %1").arg(listing.errorString()));
    listing.close();

    QUrl url = endpointURL(settings.endpoint, QStringLiteral("/api/models/") + repo + QStringLiteral("/tree/") + revision);
    url.setQuery(QStringLiteral("recursive=true"));
    const FileDownload::Manager manager = FileDownload::makeManager();
    const FileDownload::Result result = co_await FileDownload::get(manager.get(), url, listing.fileName(), 0, cancel, {});
    if (result.status < 200 || result.status > 299)
        throw httpError(result.status, repo);
    // The size is checked after the download, before the file is read into memory for parsing.
    if (result.fileSize > maxListingBytes)
        throw DownloadError::transport(QStringLiteral("The file listing of %1 is too large.").arg(repo));

    QFile file(listing.fileName());
    if (!file.open(QIODevice::ReadOnly))
        throw DownloadError::file(QStringLiteral("Could not read %1: %2").arg(file.fileName(), file.errorString()));
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isArray())
        throw DownloadError::transport(QStringLiteral("The file listing of %1 could not be read.").arg(repo));

    QList<RemoteFile> files;
    for (const QJsonValue& value : document.array()) {
        const QJsonObject item = value.toObject();
        // Entries whose type is not "file", such as folders, are skipped.
        if (item.value(QStringLiteral("type")).toString() != QLatin1String("file"))
            continue;
        const QString path = item.value(QStringLiteral("path")).toString();
        // One unsafe name fails the whole listing rather than being skipped.
        if (!isSafeFilePath(path))
            throw DownloadError(DownloadError::Kind::unsafeName,
                                QStringLiteral("The hub listed an unsafe file name \"%1\".").arg(path));
        // Large files are stored apart; their own size is the one that matters.
        const QJsonValue lfsSize = item.value(QStringLiteral("lfs")).toObject().value(QStringLiteral("size"));
        const QJsonValue size = lfsSize.isDouble() ? lfsSize : item.value(QStringLiteral("size"));
        // A missing, non-numeric or negative size becomes -1, meaning unknown.
        files.append({path, size.isDouble() && size.toDouble() >= 0 ? qint64(size.toDouble()) : -1});
    }
    co_return files;
}

QCoro::Task<QString> HubClient::downloadIn(Settings settings, QString repo, QList<RemoteFile> files, QString revision,
                                           CancelToken cancel, Progress progress)
{
    checkNames(repo, revision);
    // Every path is checked before anything is written. One unsafe path stops the whole download.
    for (const RemoteFile& file : std::as_const(files))
        if (!isSafeFilePath(file.path))
            throw DownloadError(DownloadError::Kind::unsafeName, QStringLiteral("Unsafe file name \"%1\".").arg(file.path));

    const QString snapshot = snapshotIn(settings.root, repo);
    QList<RemoteFile> missing;
    // Presence alone decides what is missing. Files already in the snapshot are not checked for
    // size.
    for (const RemoteFile& file : std::as_const(files))
        if (!itemExists(snapshot + QLatin1Char('/') + file.path))
            missing.append(file);
    // When nothing is missing, the snapshot is returned before the network check, so a complete
    // model is usable offline.
    if (missing.isEmpty()) {
        if (progress)
            progress(1.0);
        co_return snapshot;
    }
    if (networkRefused(settings.networkAllowed))
        throw offlineError();
    if (!QDir().mkpath(snapshot))
        throw DownloadError::file(QStringLiteral("Could not create the folder %1.").arg(snapshot));

    // With every size known the fraction counts bytes; otherwise each file weighs the same.
    bool sizesKnown = true;
    qint64 totalBytes = 0;
    for (const RemoteFile& file : std::as_const(missing)) {
        sizesKnown = sizesKnown && file.size >= 0;
        // Unknown sizes add 0 to the total. In that case sizesKnown is false and the total is not
        // used.
        totalBytes += qMax<qint64>(file.size, 0);
    }
    qint64 bytesBefore = 0;

    const FileDownload::Manager manager = FileDownload::makeManager();
    for (qsizetype index = 0; index < missing.size(); ++index) {
        const RemoteFile& file = missing.at(index);
        const QString partial = partialIn(settings.root, repo, file.path);
        const QString target = snapshot + QLatin1Char('/') + file.path;
        if (!QDir().mkpath(QFileInfo(partial).path()) || !QDir().mkpath(QFileInfo(target).path()))
            throw DownloadError::file(QStringLiteral("Could not create the folder for %1.").arg(target));

        // index is captured by value, and bytesBefore by reference, so the lambda sees the bytes
        // of files already finished.
        const auto report = [&, index](qint64 written, qint64 expected) {
            if (!progress)
                return;
            double fraction = 0.0;
            if (sizesKnown && totalBytes > 0)
                fraction = double(bytesBefore + written) / double(totalBytes);
            else
                fraction = (double(index) + (expected > 0 ? double(written) / double(expected) : 0.0))
                    / double(missing.size());
            progress(qBound(0.0, fraction, 1.0));
        };

        const QUrl url = resolveURL(settings.endpoint, repo, file.path, revision);
        // An existing partial's size is used as the offset to resume from. Without a partial, the
        // download starts from zero.
        qint64 resumeFrom = QFileInfo(partial).isFile() ? QFileInfo(partial).size() : 0;
        FileDownload::Result result = co_await FileDownload::get(manager.get(), url, partial, resumeFrom, cancel, report);
        if (result.status == 416 && resumeFrom > 0) {
            // The server cannot continue these bytes: start the file again.
            QFile::remove(partial);
            resumeFrom = 0;
            result = co_await FileDownload::get(manager.get(), url, partial, 0, cancel, report);
        }
        // The status is checked after the possible restart, so it comes from the last attempt.
        if (result.status < 200 || result.status > 299)
            throw httpError(result.status, file.path);
        // The size must match both the listed size and the size the server announced, whenever
        // each is known.
        if ((file.size >= 0 && result.fileSize != file.size)
            || (result.expectedFileSize >= 0 && result.fileSize != result.expectedFileSize)) {
            // The partial is deleted, so the next attempt starts fresh instead of resuming from
            // bad bytes.
            QFile::remove(partial);
            throw DownloadError::transport(QStringLiteral("%1 arrived with the wrong size.").arg(file.path));
        }
        // QFile::rename does not overwrite an existing file, so any old target is removed first.
        QFile::remove(target);
        if (!QFile::rename(partial, target))
            throw DownloadError::file(QStringLiteral("Could not move %1 into place.").arg(target));
        // The listed size is added, which matches the bytes counted while the file was written
        // when sizes are known.
        bytesBefore += qMax<qint64>(file.size, 0);
    }
    if (progress)
        progress(1.0);
    co_return snapshot;
}
