#pragma once

#include "core/CancelToken.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>

// A small client of a Hugging Face-style model hub. Files of a repository are fetched from
// <endpoint>/<repo>/resolve/<revision>/<path> into <root>/models/<repo>/<path>, each through a
// partial file "<snapshot>/.cache/huggingface/download/<path>.incomplete" that a later download
// resumes, and a rename. One download of a file runs at a time, across processes too (a lock
// file "<partial>.lock"). Every file is checked against the size and checksums the hub gives
// (its listing, or the answers' X-Linked-Size, X-Linked-Etag and ETag); the result is kept in
// "<snapshot>/.cache/kiv/<path>.checked" (size, modification time, SHA-256), and only a file
// whose record still matches counts as in place. Names that come from a server or a caller are
// checked before they become paths.
//
// Threads: the asynchronous operations run on the calling thread's event loop. From a worker
// thread without a running loop (the Whisper runtime's create()), use the *Blocking forms: they
// run the same work in a private event loop on that thread. Progress is called on that thread.
// The client holds no state beyond its settings; copies are independent.
//
// The Whisper runtime fetches a variant with
//   HubClient(downloadBase).fetchBlocking(HubClient::whisperRepository(variant), <paths>, "main", cancel)
// which returns the model folder <downloadBase>/models/openai/whisper-<variant>.
class HubClient {
public:
    struct RemoteFile {
        RemoteFile(QString path = {}, qint64 size = -1, QString sha256 = {}, QString gitOid = {})
            : path(std::move(path)), size(size), sha256(std::move(sha256)), gitOid(std::move(gitOid))
        {
        }
        QString path;     // relative to the repository
        qint64 size = -1; // bytes; -1 when unknown
        QString sha256;   // of the contents, lower-case hex; empty when unknown (large files)
        QString gitOid;   // the git blob id, lower-case hex; empty when unknown
        bool operator==(const RemoteFile&) const = default;
    };
    // Overall fraction, 0 to 1, of the files being fetched.
    using Progress = std::function<void(double fraction)>;

    // endpoint defaults to defaultEndpoint().
    explicit HubClient(QString root, QUrl endpoint = defaultEndpoint());

    // KIV_HF_ENDPOINT when it holds an http(s) address, else "https://huggingface.co".
    static QUrl defaultEndpoint();

    QString root() const { return m_root; }
    QUrl endpoint() const { return m_endpoint; }

    // Asked before any network use; false refuses with an offline error unless every wanted file
    // is already in place. The environment's CI_DISABLE_NETWORK_MONITOR=1 overrides a refusal.
    void setNetworkAllowed(std::function<bool()> allowed) { m_networkAllowed = std::move(allowed); }

    // "organisation/name" of letters, digits, ".", "_" and "-" with no "..".
    static bool isValidRepositoryId(const QString& repo);
    static bool isValidRevision(const QString& revision);
    // A relative path whose every part is a plain name (no "", ".", ".."), not under ".cache".
    static bool isSafeFilePath(const QString& path);

    // Hosts a download may be redirected to besides the endpoint's own: the endpoint's host and
    // the hosts below it, and for the public hub its file hosts. Tests add their own.
    QStringList redirectHosts() const;
    void addRedirectHosts(const QStringList& hosts) { m_extraRedirectHosts += hosts; }

    // root/models/<repo>; empty for an invalid repository id.
    QString snapshotFolder(const QString& repo) const;
    QUrl fileURL(const QString& repo, const QString& path, const QString& revision = QStringLiteral("main")) const;
    QString partialFile(const QString& repo, const QString& path) const;
    // Every path is in place in the snapshot folder and passed its check.
    bool hasFiles(const QString& repo, const QStringList& paths) const;

    // The files of a repository at a revision, from <endpoint>/api/models/<repo>/tree/<revision>.
    // Throws DownloadError; a listing with an unsafe path is refused whole (unsafeName).
    QCoro::Task<QList<RemoteFile>> listFiles(QString repo, QString revision, CancelToken cancel = {}) const;
    // Fetches the files that are not in place yet, one after another, and checks each against
    // what is known of it (the RemoteFile's fields, else the answers' headers); a file of which
    // nothing is known is refused. Returns the snapshot folder. Throws DownloadError: http
    // (status), transport (a file that fails its check included), cancelled, file, offline,
    // unsafeName. A failed or cancelled transfer keeps its partial file for the next attempt; a
    // file that fails its check does not.
    QCoro::Task<QString> download(QString repo, QList<RemoteFile> files, QString revision = QStringLiteral("main"),
                                  CancelToken cancel = {}, Progress progress = {}) const;
    // download() of paths, with sizes and checksums from the listing; without a listing (an HTTP
    // error) the answers' headers are the check. No network when every path is in place.
    QCoro::Task<QString> fetch(QString repo, QStringList paths, QString revision = QStringLiteral("main"),
                               CancelToken cancel = {}, Progress progress = {}) const;

    QList<RemoteFile> listFilesBlocking(const QString& repo, const QString& revision, CancelToken cancel = {}) const;
    QString downloadBlocking(const QString& repo, const QList<RemoteFile>& files,
                             const QString& revision = QStringLiteral("main"), CancelToken cancel = {},
                             Progress progress = {}) const;
    QString fetchBlocking(const QString& repo, const QStringList& paths, const QString& revision = QStringLiteral("main"),
                          CancelToken cancel = {}, Progress progress = {}) const;

    // The most a listing may weigh, and a file of unknown size.
    static constexpr qint64 maxListingBytes = 32 * 1024 * 1024;
    static constexpr qint64 maxFileBytes = qint64(6) << 30;

    // The Whisper checkpoints the engine loads: "openai/whisper-<variant>" with config.json,
    // model.safetensors and tokenizer.json.
    static QString whisperRepository(const QString& variant);
    static QList<RemoteFile> whisperModelFiles();

private:
    struct Settings {
        QString root;
        QUrl endpoint;
        std::function<bool()> networkAllowed;
        QStringList redirectHosts;
    };
    Settings settings() const { return {m_root, m_endpoint, m_networkAllowed, redirectHosts()}; }
    static QCoro::Task<QList<RemoteFile>> listFilesIn(Settings settings, QString repo, QString revision,
                                                     CancelToken cancel);
    static QCoro::Task<QString> downloadIn(Settings settings, QString repo, QList<RemoteFile> files,
                                           QString revision, CancelToken cancel, Progress progress);
    static QCoro::Task<QString> fetchIn(Settings settings, QString repo, QStringList paths, QString revision,
                                        CancelToken cancel, Progress progress);

    QString m_root;
    QUrl m_endpoint;
    std::function<bool()> m_networkAllowed;
    QStringList m_extraRedirectHosts;
};
