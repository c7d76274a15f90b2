/*
 * Fetches files of a hub repository into a local snapshot folder and records which files passed
 * their check. Each public method hands its settings to a static coroutine. listFilesIn reads the
 * hub's tree listing into a temporary file and parses sizes and hashes, and fetchIn uses it to
 * fill in the files the caller named. downloadIn skips files whose check record still matches; for
 * every other file it takes a lock, downloads or resumes into a partial file under the snapshot's
 * cache, checks size and hashes, renames the file into place and writes the record. The blocking
 * variants drive these coroutines in a private event loop.
 */
#include "download/HubClient.h"

#include "core/LockFileOwner.h"
#include "core/Log.h"

#include "download/DownloadError.h"
#include "download/FileDownload.h"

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
#include <QLockFile>
#include <QSaveFile>
#include <QTemporaryFile>
#include <QCryptographicHash>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <exception>
#include <optional>

namespace {

// Used when KIV_HF_ENDPOINT is unset or is not a valid http(s) address.
const QString defaultHubEndpoint = QStringLiteral("https://huggingface.co");
// A listing is a small JSON document: it arrives in well under this or not at all.
constexpr std::chrono::minutes listingDeadline{5};
// The largest integer a JSON number (a double) holds exactly.
constexpr double maxExactJsonInteger = 9007199254740992.0;

// Unlike the check in FileDownload.cpp, this one also requires a non-empty host.
bool isHttpURL(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// Example: root /data and repo org/name give /data/models/org/name. repo is joined as it stands,
// so it must already be a checked name.
QString snapshotIn(const QString& root, const QString& repo)
{
    return root + QStringLiteral("/models/") + repo;
}

// Example: path sub/m.bin gives <snapshot>/.cache/huggingface/download/sub/m.bin.incomplete.
// isSafeFilePath refuses a first component ".cache", so a listed file cannot land among these.
QString partialIn(const QString& root, const QString& repo, const QString& path)
{
    return snapshotIn(root, repo) + QStringLiteral("/.cache/huggingface/download/") + path
        + QStringLiteral(".incomplete");
}

QUrl endpointURL(QUrl endpoint, const QString& tail)
{
    QString path = endpoint.path();
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    endpoint.setPath(path + tail, QUrl::DecodedMode);
    endpoint.setQuery(QString());
    endpoint.setFragment(QString());
    return endpoint;
}

// Example: repo org/name, path a/b.json and revision main give
// <endpoint>/org/name/resolve/main/a/b.json.
QUrl resolveURL(const QUrl& endpoint, const QString& repo, const QString& path, const QString& revision)
{
    return endpointURL(endpoint, QLatin1Char('/') + repo + QStringLiteral("/resolve/") + revision + QLatin1Char('/') + path);
}

// Without a check function, or when it answers yes, the network is allowed. A refusal is ignored
// when CI_DISABLE_NETWORK_MONITOR is exactly "1".
bool networkRefused(const std::function<bool()>& allowed)
{
    if (!allowed || allowed())
        return false;
    return qEnvironmentVariable("CI_DISABLE_NETWORK_MONITOR") != QLatin1String("1");
}

DownloadError offlineError()
{
    return DownloadError(DownloadError::Kind::offline,
                         QStringLiteral("Model downloads are paused on this network (metered, constrained or offline)."));
}

// Both names go into URLs and paths, so a bad one is refused with the unsafeName kind before any
// request is made.
void checkNames(const QString& repo, const QString& revision)
{
    if (!HubClient::isValidRepositoryId(repo))
        throw DownloadError(DownloadError::Kind::unsafeName, QStringLiteral("Invalid repository name \"%1\".").arg(repo));
    if (!HubClient::isValidRevision(revision))
        throw DownloadError(DownloadError::Kind::unsafeName, QStringLiteral("Invalid revision \"%1\".").arg(revision));
}

// The status travels with the error, and fetchIn relies on the http kind to go on without a
// listing.
DownloadError httpError(int status, const QString& what)
{
    return DownloadError(DownloadError::Kind::http, QStringLiteral("Could not download %1 (HTTP %2).").arg(what).arg(status),
                         status);
}

// A dangling symbolic link is not reported by exists, so isSymLink counts it too, and it gets
// removed before a new file is moved in.
bool itemExists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Kept apart from the partial files: <snapshot>/.cache/kiv/<path>.checked.
QString checkRecordIn(const QString& root, const QString& repo, const QString& path)
{
    return snapshotIn(root, repo) + QStringLiteral("/.cache/kiv/") + path + QStringLiteral(".checked");
}

// Accepts lower case only, so callers lower the text first where capitals may occur. A 40-digit
// hex string passes with length 40 but not with 64.
bool isHex(const QString& text, qsizetype length)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]+$"));
    return text.size() == length && hex.match(text).hasMatch();
}

// A size from a listing: a whole number a file can have, else none.
std::optional<qint64> fileSize(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    // Examples: 12 gives 12, while 1.5, -1 and anything above 2^53 give none. NaN gives none as
    // well, because every comparison with it is false.
    const double size = value.toDouble();
    // Range first: converting a double outside qint64 is undefined.
    if (!(size >= 0.0 && size <= maxExactJsonInteger) || size != std::floor(size))
        return std::nullopt;
    return qint64(size);
}

// The file in place matches the record written when it passed its check.
bool hasValidRecord(const QString& target, const QString& record)
{
    // A symbolic link, even to a good file, is not taken as the file in place.
    const QFileInfo info(target);
    if (!info.isFile() || info.isSymLink())
        return false;
    QFile file(record);
    // Records are small compact JSON; anything over 4096 bytes is refused unread.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4096)
        return false;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    const auto size = fileSize(object.value(QStringLiteral("size")));
    const auto mtime = fileSize(object.value(QStringLiteral("mtime")));
    // The size and the modification time in milliseconds must both equal the file's current ones,
    // so any rewrite or touch of the file voids the record. The stored SHA-256 only has to have
    // the right form.
    return size && mtime && *size == info.size() && *mtime == info.lastModified().toMSecsSinceEpoch()
        && isHex(object.value(QStringLiteral("sha256")).toString(), 64);
}

bool writeRecord(const QString& target, const QString& record, const QString& sha256)
{
    const QFileInfo info(target);
    QJsonObject object;
    // Numbers are stored as doubles, as JSON holds them; fileSize reads them back exactly up to
    // 2^53.
    object.insert(QStringLiteral("size"), double(info.size()));
    object.insert(QStringLiteral("mtime"), double(info.lastModified().toMSecsSinceEpoch()));
    object.insert(QStringLiteral("sha256"), sha256);
    if (!QDir().mkpath(QFileInfo(record).path()))
        return false;
    // QSaveFile replaces the record only on commit, so a failed write leaves no half-written
    // record.
    QSaveFile file(record);
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(object).toJson(QJsonDocument::Compact)) >= 0
        && file.commit();
}

struct Digests {
    bool readable = false;
    qint64 size = 0;
    QString sha256;
    QString gitOid;  // the git blob id: SHA-1 of "blob <size>\0" and the contents
};

// Computes SHA-256 and the git blob id in one pass over 1 MiB blocks.
Digests digestsOf(const QString& path)
{
    Digests digests;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return digests;
    digests.size = file.size();
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    // Example: a 5-byte file starts its SHA-1 with "blob 5" followed by a zero byte.
    sha1.addData(QByteArray("blob ") + QByteArray::number(digests.size) + '\0');
    QByteArray block(1 << 20, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 n = file.read(block.data(), block.size());
        // A read error returns with readable false, which matches never accepts.
        if (n < 0)
            return digests;
        if (n == 0)
            break;
        sha256.addData(QByteArrayView(block.constData(), n));
        sha1.addData(QByteArrayView(block.constData(), n));
        total += n;
    }
    // A file whose length changed while it was read is marked unreadable rather than trusted to a
    // partial hash.
    digests.readable = total == digests.size;
    digests.sha256 = QString::fromLatin1(sha256.result().toHex());
    digests.gitOid = QString::fromLatin1(sha1.result().toHex());
    return digests;
}

// What a file must be. A field stays unknown (-1, empty) when neither the listing nor an answer said.
struct Expected {
    qint64 size = -1;
    QString sha256;
    QString gitOid;
    // A file with every field unknown cannot be checked; downloadIn discards such a file.
    bool known() const { return size >= 0 || !sha256.isEmpty() || !gitOid.isEmpty(); }
};

// Each known field must match and unknown ones are skipped; an unreadable file fails regardless.
bool matches(const Digests& digests, const Expected& expected)
{
    return digests.readable && (expected.size < 0 || digests.size == expected.size)
        && (expected.sha256.isEmpty() || digests.sha256 == expected.sha256)
        && (expected.gitOid.isEmpty() || digests.gitOid == expected.gitOid);
}

// Hashing a large file would hold up the event loop, so it runs on the global thread pool while
// the coroutine waits.
QCoro::Task<Digests> digestsOffThread(QString path)
{
    // Named first: g++ 12 destroys a capturing lambda written inside a co_await expression twice.
    const auto work = [path] { return digestsOf(path); };
    co_return co_await QtConcurrent::run(work);
}

// Waits for the file's download lock; another download of the same file holds it meanwhile.
QCoro::Task<> acquire(QLockFile& lock, const CancelToken& cancel)
{
    // A download may run for hours: only a lock whose process has gone is stale.
    lock.setStaleLockTime(0);
    // Tries without waiting, then sleeps 100 ms between tries so the event loop keeps serving
    // other work.
    while (!lock.tryLock(0)) {
        // Any error other than another holder keeping the lock is a file system failure.
        if (lock.error() != QLockFile::LockFailedError)
            throw DownloadError::file(QStringLiteral("Could not lock %1.").arg(lock.fileName()));
        // An empty or garbled lock names no owner and would never go stale.
        if (LockFileOwner::isUnowned(lock) && lock.removeStaleLockFile()) {
            Log::line(QStringLiteral("[KIV] took over the download lock %1, which names no owner and no running download holds")
                          .arg(lock.fileName()));
            continue;
        }
        // The token is only looked at while waiting, so an uncancelled caller waits for as long as
        // the other download holds the lock.
        if (cancel.isCancelled())
            throw DownloadError::cancelled();
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    }
}

// Runs a task to its end in a private event loop on this thread; rethrows its failure. The task
// is made once the loop exists: it starts at once, and its timers need the thread's dispatcher.
template <typename T>
T runBlocking(const std::function<QCoro::Task<T>()>& make)
{
    QEventLoop loop;
    QCoro::Task<T> task = make();
    bool done = false;
    std::optional<T> result;
    std::exception_ptr failure;
    // Captures either the result or the exception, then quits the loop; an exception cannot pass
    // out through exec.
    auto wait = [&]() -> QCoro::Task<> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    QCoro::Task<> waiting = wait();
    // A task that ended without suspending has already called quit, which a loop not yet running
    // would not see; done skips exec in that case.
    if (!done)
        loop.exec();
    // This thread may have no loop of its own to delete the network objects later.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (failure)
        std::rethrow_exception(failure);
    // wait sets either result or failure before done, so result holds a value here.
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
    // The environment's endpoint is parsed strictly and used only when it is a valid http(s)
    // address with a host; otherwise the public hub's address is used.
    const QUrl fromEnvironment(qEnvironmentVariable("KIV_HF_ENDPOINT"), QUrl::StrictMode);
    return isHttpURL(fromEnvironment) ? fromEnvironment : QUrl(defaultHubEndpoint);
}

bool HubClient::isValidRepositoryId(const QString& repo)
{
    // Two parts of 1 to 96 characters, each starting with a letter or digit. Example:
    // org/model-v1.5 passes, while a/b/c, .org/x and a..b/c fail.
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,95}/[A-Za-z0-9][A-Za-z0-9._-]{0,95}$"));
    return pattern.match(repo).hasMatch() && !repo.contains(QStringLiteral(".."));
}

bool HubClient::isValidRevision(const QString& revision)
{
    // 1 to 128 letters, digits, dots, underscores or hyphens, starting with a letter or digit. A
    // slash is refused, and so is any "..".
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
    return pattern.match(revision).hasMatch() && !revision.contains(QStringLiteral(".."));
}

bool HubClient::isSafeFilePath(const QString& path)
{
    // A path must have 1 to 1024 characters, no control characters, DEL or backslash, and no
    // empty, "." or ".." component. No component may exceed 255 characters, and the first may not
    // be ".cache". Example: "a/b.bin" passes, while "a//b", "/a" and "../a" fail.
    if (path.isEmpty() || path.size() > 1024)
        return false;
    for (const QChar c : path)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('\\'))
            return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    if (parts.first() == QLatin1String(".cache"))
        return false;
    for (const QString& part : parts)
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") || part.size() > 255)
            return false;
    return true;
}

QStringList HubClient::redirectHosts() const
{
    // The endpoint's host and everything below it are always allowed. For the public hub, on
    // either of its domains, both domains and their subdomains are added.
    QStringList hosts = m_extraRedirectHosts;
    const QString host = m_endpoint.host().toLower();
    if (host.isEmpty())
        return hosts;
    hosts.append(QLatin1Char('.') + host);
    // The public hub hands large files over to its own file hosts.
    for (const QString& hub : {QStringLiteral("huggingface.co"), QStringLiteral("hf.co")}) {
        if (host == hub || host.endsWith(QLatin1Char('.') + hub)) {
            hosts << QStringLiteral(".huggingface.co") << QStringLiteral(".hf.co");
            break;
        }
    }
    return hosts;
}

// Gives an empty string for a name that fails validation, so no path is built from it.
QString HubClient::snapshotFolder(const QString& repo) const
{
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

// True only when every path is safe and has a matching check record; an empty list gives true.
// Nothing is hashed, so the call stays cheap.
bool HubClient::hasFiles(const QString& repo, const QStringList& paths) const
{
    if (!isValidRepositoryId(repo))
        return false;
    for (const QString& path : paths)
        if (!isSafeFilePath(path)
            || !hasValidRecord(snapshotIn(m_root, repo) + QLatin1Char('/') + path, checkRecordIn(m_root, repo, path)))
            return false;
    return true;
}

QCoro::Task<QList<HubClient::RemoteFile>> HubClient::listFiles(QString repo, QString revision, CancelToken cancel) const
{
    return listFilesIn(settings(), std::move(repo), std::move(revision), std::move(cancel));
}

QCoro::Task<QString> HubClient::download(QString repo, QList<RemoteFile> files, QString revision, CancelToken cancel,
                                         Progress progress) const
{
    return downloadIn(settings(), std::move(repo), std::move(files), std::move(revision), std::move(cancel),
                      std::move(progress));
}

QCoro::Task<QString> HubClient::fetch(QString repo, QStringList paths, QString revision, CancelToken cancel,
                                      Progress progress) const
{
    return fetchIn(settings(), std::move(repo), std::move(paths), std::move(revision), std::move(cancel),
                   std::move(progress));
}

QString HubClient::fetchBlocking(const QString& repo, const QStringList& paths, const QString& revision,
                                 CancelToken cancel, Progress progress) const
{
    // The lambda captures the arguments by reference; runBlocking finishes the task before it
    // returns, so they outlive it.
    return runBlocking<QString>([&] { return fetch(repo, paths, revision, cancel, progress); });
}

QList<HubClient::RemoteFile> HubClient::listFilesBlocking(const QString& repo, const QString& revision,
                                                          CancelToken cancel) const
{
    return runBlocking<QList<RemoteFile>>([&] { return listFiles(repo, revision, cancel); });
}

QString HubClient::downloadBlocking(const QString& repo, const QList<RemoteFile>& files, const QString& revision,
                                    CancelToken cancel, Progress progress) const
{
    return runBlocking<QString>([&] { return download(repo, files, revision, cancel, progress); });
}

QString HubClient::whisperRepository(const QString& variant)
{
    return QStringLiteral("openai/whisper-") + variant;
}

QList<HubClient::RemoteFile> HubClient::whisperModelFiles()
{
    return {{QStringLiteral("config.json")}, {QStringLiteral("model.safetensors")}, {QStringLiteral("tokenizer.json")}};
}

QCoro::Task<QList<HubClient::RemoteFile>> HubClient::listFilesIn(Settings settings, QString repo, QString revision,
                                                                CancelToken cancel)
{
    // Names and the network are checked before anything is created or sent.
    checkNames(repo, revision);
    if (networkRefused(settings.networkAllowed))
        throw offlineError();

    QTemporaryFile listing(QDir::tempPath() + QStringLiteral("/kiv-listing-XXXXXX"));
    if (!listing.open())
        throw DownloadError::file(QStringLiteral("Could not create a temporary file: %1").arg(listing.errorString()));
    // Closed so FileDownload can open it by name; QTemporaryFile still removes it when it goes out
    // of scope.
    listing.close();

    QUrl url = endpointURL(settings.endpoint, QStringLiteral("/api/models/") + repo + QStringLiteral("/tree/") + revision);
    url.setQuery(QStringLiteral("recursive=true"));
    const FileDownload::Manager manager = FileDownload::makeManager();
    FileDownload::Limits limits;
    // The listing goes through the same guarded GET as model files, capped in size and time.
    limits.maxFileSize = maxListingBytes;
    limits.deadline = listingDeadline;
    limits.redirectHosts = settings.redirectHosts;
    const FileDownload::Result result =
        co_await FileDownload::get(manager.get(), url, listing.fileName(), 0, cancel, {}, limits);
    // A 2xx answer that is not a JSON array, an empty 204 included, fails below as an unreadable
    // listing.
    if (result.status < 200 || result.status > 299)
        throw httpError(result.status, repo);

    QFile file(listing.fileName());
    if (!file.open(QIODevice::ReadOnly))
        throw DownloadError::file(QStringLiteral("Could not read %1: %2").arg(file.fileName(), file.errorString()));
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isArray())
        throw DownloadError::transport(QStringLiteral("The file listing of %1 could not be read.").arg(repo));

    QList<RemoteFile> files;
    for (const QJsonValue& value : document.array()) {
        const QJsonObject item = value.toObject();
        // Directories and other entry types are skipped; only files are returned.
        if (item.value(QStringLiteral("type")).toString() != QLatin1String("file"))
            continue;
        const QString path = item.value(QStringLiteral("path")).toString();
        // One unsafe name refuses the whole listing rather than dropping that entry.
        if (!isSafeFilePath(path))
            throw DownloadError(DownloadError::Kind::unsafeName,
                                QStringLiteral("The hub listed an unsafe file name \"%1\".").arg(path));
        RemoteFile file{path};
        // Large files are stored apart: their own size and SHA-256 are the ones that matter; the
        // git id then names the pointer, not the contents.
        const QJsonObject lfs = item.value(QStringLiteral("lfs")).toObject();
        const QJsonValue size = lfs.isEmpty() ? item.value(QStringLiteral("size")) : lfs.value(QStringLiteral("size"));
        // A missing or null size leaves the RemoteFile's own default, while a present but invalid
        // one refuses the listing.
        if (!size.isUndefined() && !size.isNull()) {
            const auto bytes = fileSize(size);
            if (!bytes)
                throw DownloadError::transport(QStringLiteral("The file listing of %1 could not be read.").arg(repo));
            file.size = *bytes;
        }
        // An oid of the wrong form is ignored rather than refused, which leaves that hash unknown.
        if (lfs.isEmpty()) {
            const QString oid = item.value(QStringLiteral("oid")).toString().toLower();
            if (isHex(oid, 40))
                file.gitOid = oid;
        } else {
            const QString oid = lfs.value(QStringLiteral("oid")).toString().toLower();
            if (isHex(oid, 64))
                file.sha256 = oid;
        }
        files.append(file);
    }
    co_return files;
}

QCoro::Task<QString> HubClient::fetchIn(Settings settings, QString repo, QStringList paths, QString revision,
                                        CancelToken cancel, Progress progress)
{
    checkNames(repo, revision);
    QList<RemoteFile> files;
    // Stays true only while every named file has a matching record; then no listing is fetched and
    // downloadIn finds nothing to do.
    bool inPlace = true;
    for (const QString& path : std::as_const(paths)) {
        if (!isSafeFilePath(path))
            throw DownloadError(DownloadError::Kind::unsafeName, QStringLiteral("Unsafe file name \"%1\".").arg(path));
        files.append(RemoteFile(path));
        inPlace = inPlace
            && hasValidRecord(snapshotIn(settings.root, repo) + QLatin1Char('/') + path,
                              checkRecordIn(settings.root, repo, path));
    }
    if (!inPlace) {
        std::optional<QList<RemoteFile>> listed;
        try {
            // Offline, unsafe-name, transport, file and cancellation errors from the listing still
            // propagate.
            listed = co_await listFilesIn(settings, repo, revision, cancel);
        } catch (const DownloadError& error) {
            // A hub without the listing still answers with the files' own headers.
            if (error.kind() != DownloadError::Kind::http)
                throw;
        }
        if (listed) {
            for (RemoteFile& file : files) {
                const auto found = std::find_if(listed->cbegin(), listed->cend(),
                                                [&](const RemoteFile& item) { return item.path == file.path; });
                // A named file that the listing lacks is reported as a 404 before any download
                // starts.
                if (found == listed->cend())
                    throw DownloadError(DownloadError::Kind::http,
                                        QStringLiteral("Could not download %1 (HTTP 404).").arg(file.path), 404);
                // The listed entry replaces the bare path, bringing its size and hashes with it.
                file = *found;
            }
        }
    }
    // Without a listing the files go on with only their paths, and are checked against the
    // answers' headers instead.
    co_return co_await downloadIn(std::move(settings), std::move(repo), std::move(files), std::move(revision),
                                  std::move(cancel), std::move(progress));
}

QCoro::Task<QString> HubClient::downloadIn(Settings settings, QString repo, QList<RemoteFile> files, QString revision,
                                           CancelToken cancel, Progress progress)
{
    // Every name is validated before the disk is touched, so no path is ever built from an unsafe
    // one.
    checkNames(repo, revision);
    for (const RemoteFile& file : std::as_const(files))
        if (!isSafeFilePath(file.path))
            throw DownloadError(DownloadError::Kind::unsafeName, QStringLiteral("Unsafe file name \"%1\".").arg(file.path));

    const QString snapshot = snapshotIn(settings.root, repo);
    const auto targetOf = [&](const RemoteFile& file) { return snapshot + QLatin1Char('/') + file.path; };
    const auto recordOf = [&](const RemoteFile& file) { return checkRecordIn(settings.root, repo, file.path); };
    QList<RemoteFile> missing;
    // Files already in place are filtered out first. The network is consulted only when something
    // is missing, so a complete snapshot opens offline.
    for (const RemoteFile& file : std::as_const(files))
        if (!hasValidRecord(targetOf(file), recordOf(file)))
            missing.append(file);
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
    // Example: missing sizes 100 and 300 give totalBytes 400. A single size of -1 makes sizesKnown
    // false, and progress then counts files instead.
    qint64 totalBytes = 0;
    for (const RemoteFile& file : std::as_const(missing)) {
        sizesKnown = sizesKnown && file.size >= 0;
        totalBytes += qMax<qint64>(file.size, 0);
    }
    qint64 bytesBefore = 0;

    // One manager serves every file, and the files are downloaded one after another.
    const FileDownload::Manager manager = FileDownload::makeManager();
    for (qsizetype index = 0; index < missing.size(); ++index) {
        const RemoteFile& file = missing.at(index);
        const QString partial = partialIn(settings.root, repo, file.path);
        const QString target = targetOf(file);
        const QString record = recordOf(file);
        if (!QDir().mkpath(QFileInfo(partial).path()) || !QDir().mkpath(QFileInfo(target).path()))
            throw DownloadError::file(QStringLiteral("Could not create the folder for %1.").arg(target));

        // One download of this file at a time; a download that held the lock may have finished it.
        QLockFile lock(partial + QStringLiteral(".lock"));
        // The lock is released when it goes out of scope at the end of this iteration. Once it is
        // held the record is checked again, since the previous holder may have completed this
        // file.
        co_await acquire(lock, cancel);
        if (hasValidRecord(target, record)) {
            // Skipped files still advance bytesBefore, so the fraction for later files stays
            // right.
            bytesBefore += qMax<qint64>(file.size, 0);
            continue;
        }
        const Expected listed{file.size, file.sha256, file.gitOid};
        // A target without a valid record, or a dangling link, is kept only when a listed hash
        // matches it. With just a size to go by, it is removed and downloaded again.
        if (itemExists(target)) {
            // Put there before its check was recorded: keep it when it passes what the listing says.
            if (!listed.sha256.isEmpty() || !listed.gitOid.isEmpty()) {
                const Digests digests = co_await digestsOffThread(target);
                if (matches(digests, listed) && writeRecord(target, record, digests.sha256)) {
                    bytesBefore += qMax<qint64>(file.size, 0);
                    continue;
                }
            }
            QFile::remove(target);
        }

        // Example with known sizes 100 and 300: halfway through the second file gives (100 + 150)
        // / 400 = 0.625. Without sizes, file index 1 of 2 at half gives (1 + 0.5) / 2 = 0.75. The
        // result is clamped to 0..1.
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

        FileDownload::Limits limits;
        // A listed size is also the size cap, so a longer body is stopped as it passes; without
        // one the general maxFileBytes cap applies.
        limits.maxFileSize = file.size >= 0 ? file.size : maxFileBytes;
        limits.redirectHosts = settings.redirectHosts;
        const QUrl url = resolveURL(settings.endpoint, repo, file.path, revision);
        // Whatever an earlier attempt left in the partial file is resumed from its end;
        // FileDownload truncates it if the server sends the whole file instead.
        qint64 resumeFrom = QFileInfo(partial).isFile() ? QFileInfo(partial).size() : 0;
        FileDownload::Result result =
            co_await FileDownload::get(manager.get(), url, partial, resumeFrom, cancel, report, limits);
        // A 416 refuses the asked range. The partial is then discarded and the file fetched from
        // byte 0, once.
        if (result.status == 416 && resumeFrom > 0) {
            // The server cannot continue these bytes: start the file again.
            QFile::remove(partial);
            resumeFrom = 0;
            result = co_await FileDownload::get(manager.get(), url, partial, 0, cancel, report, limits);
        }
        // Only the file itself, whole or continued, is a file: "204 No Content" is not.
        if (result.status != 200 && result.status != 206) {
            // Any other success status may have truncated or rewritten the partial, so the partial
            // is removed. An error status wrote nothing, so the partial is kept for a later
            // resume.
            if (result.status >= 200 && result.status <= 299)
                QFile::remove(partial);
            throw httpError(result.status, file.path);
        }

        // What the listing says wins; the answers' headers fill what it did not say.
        Expected expected = listed;
        // A linked size, when one was sent, is preferred over the announced length.
        if (expected.size < 0)
            expected.size = result.linkedSize >= 0 ? result.linkedSize : result.expectedFileSize;
        // Lowered first because isHex accepts lower case only.
        const QString linkedEtag = QString::fromLatin1(result.linkedEtag).toLower();
        const QString etag = QString::fromLatin1(result.etag).toLower();
        // A large file's etag is its SHA-256; a small file's is its git id.
        if (expected.sha256.isEmpty() && isHex(linkedEtag, 64))
            expected.sha256 = linkedEtag;
        if (expected.sha256.isEmpty() && isHex(etag, 64))
            expected.sha256 = etag;
        // A 40-digit etag is taken as the git id only when no hash of either kind is known yet.
        if (expected.sha256.isEmpty() && expected.gitOid.isEmpty() && isHex(etag, 40))
            expected.gitOid = etag;
        // With nothing to compare against, the partial is discarded rather than kept unchecked.
        if (!expected.known()) {
            QFile::remove(partial);
            throw DownloadError::transport(
                QStringLiteral("%1 cannot be checked: the hub gave neither its size nor its checksum.").arg(file.path));
        }
        // Both the expected size and the length the answer announced must equal what is on disk. A
        // mismatch discards the partial, since resuming from it would only extend wrong bytes.
        if ((expected.size >= 0 && result.fileSize != expected.size)
            || (result.expectedFileSize >= 0 && result.fileSize != result.expectedFileSize)) {
            QFile::remove(partial);
            throw DownloadError::transport(QStringLiteral("%1 arrived with the wrong size.").arg(file.path));
        }
        // Hashes the finished partial off the thread; its SHA-256 also goes into the record.
        const Digests digests = co_await digestsOffThread(partial);
        if (!matches(digests, expected)) {
            QFile::remove(partial);
            throw DownloadError::transport(QStringLiteral("%1 arrived damaged: its checksum does not match.").arg(file.path));
        }
        // The old target is removed first because QFile::rename does not replace an existing file.
        QFile::remove(target);
        if (!QFile::rename(partial, target))
            throw DownloadError::file(QStringLiteral("Could not move %1 into place.").arg(target));
        // The record is written after the rename, so it holds the size and modification time of
        // the file now in place.
        if (!writeRecord(target, record, digests.sha256))
            throw DownloadError::file(QStringLiteral("Could not record the check of %1.").arg(target));
        bytesBefore += qMax<qint64>(file.size, 0);
    }
    // Ends at 1.0 even when every file was skipped once its lock was held.
    if (progress)
        progress(1.0);
    co_return snapshot;
}
