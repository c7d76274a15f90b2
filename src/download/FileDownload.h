#pragma once

#include "core/CancelToken.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>


// One HTTP GET streamed straight into a file, or a HEAD asking for the announced length. Runs on
// the calling thread's event loop, through a network manager that lives on that thread; the file
// never passes through memory whole. Used by the model installer and the hub client.
class FileDownload {
public:
    // Seconds without any sign of life before a transfer gives up.
    static constexpr int stallTimeoutSeconds = 60;
    // The slowest transfer that still counts as moving.
    static constexpr qint64 minimumBytesPerSecond = 1024;

    struct Result {
        int status = 0;               // the HTTP status of the final answer
        qint64 fileSize = 0;          // bytes in the file afterwards
        qint64 expectedFileSize = -1; // the whole file's size as the server announced it; -1 unknown
        bool resumed = false;         // the body was appended to the bytes already there
        // What the answers (redirects included) said about the file: X-Linked-Size, X-Linked-Etag
        // and ETag, quotes removed; -1 and empty when absent.
        qint64 linkedSize = -1;
        QByteArray linkedEtag;
        QByteArray etag;
    };
    struct Limits {
        // The whole file may not grow beyond this many bytes; -1: no limit. A larger announced
        // length stops the transfer before its body, a longer body as soon as it passes.
        qint64 maxFileSize = -1;
        // The whole transfer, however steadily bytes arrive.
        std::chrono::milliseconds deadline = std::chrono::hours(4);
        // No sign of life this long (a redirect, a head, body bytes) stops the transfer, on
        // every hop of a redirect chain.
        std::chrono::milliseconds stall = std::chrono::seconds(stallTimeoutSeconds);
        // Fewer body bytes than minimumRate a second over a whole slowWindow is a stall as well: a
        // server that sends a byte now and then shows life without ever finishing.
        qint64 minimumRate = minimumBytesPerSecond;
        std::chrono::milliseconds slowWindow = std::chrono::seconds(stallTimeoutSeconds);
        // Hosts a redirect may lead to besides the request's own host and port: a name, or
        // ".example.org" for every host below it. A redirect never goes from https to http.
        QStringList redirectHosts;
    };
    // Bytes of the file so far and the whole file's announced size (-1 when the server sent none).
    using Progress = std::function<void(qint64 written, qint64 expected)>;

    // GETs url into the file at path. With resumeFrom > 0 it asks for the rest of the file and
    // appends when the server answers with exactly that range; a full answer rewrites the file.
    // An answer outside 200..299 writes nothing and is returned (status set) for the caller to
    // judge. Throws DownloadError: transport failures (a body shorter than announced, a file past
    // its limit, the deadline and a refused redirect included), cancellation (polled from cancel)
    // and write failures.
    static QCoro::Task<Result> get(QNetworkAccessManager* manager, QUrl url, QString path, qint64 resumeFrom,
                                   CancelToken cancel, Progress progress, Limits limits);
    static QCoro::Task<Result> get(QNetworkAccessManager* manager, QUrl url, QString path, qint64 resumeFrom,
                                   CancelToken cancel, Progress progress);

    // The announced length of url's content from a HEAD request: none on a transport failure, when
    // the answer is not HTTP or when the length is absent or below 1. The status is not looked at.
    static QCoro::Task<std::optional<qint64>> contentLength(QNetworkAccessManager* manager, QUrl url);

    // The bytes a reply holds in memory before the socket is throttled.
    static constexpr qint64 readBufferBytes = 1 << 20;
    // True when a redirect from 'from' to 'to' may be followed under those hosts.
    static bool isRedirectAllowed(const QUrl& from, const QUrl& to, const QStringList& redirectHosts);

    // A coroutine resumes inside the network objects' own signals, so it must never delete them
    // there: managers and replies go through deleteLater.
    struct DeleteLater {
        void operator()(QObject* object) const;
    };
    using Manager = std::unique_ptr<QNetworkAccessManager, DeleteLater>;
    static Manager makeManager();
};
