/*
 * Streams one HTTP GET into a file, or asks a HEAD for the announced length. get builds the
 * request, then attaches a Transfer to the reply. The Transfer's slots read the answer's head to
 * decide whether the body goes to the file (truncated, or appended for a matching 206) and write
 * each chunk as it arrives. They also abort the reply on cancellation, deadline, stall, slow rate,
 * excess size or a refused redirect, each leaving a flag behind. Once the reply finishes, get
 * stops the timers, decides once more for answers without a body, flushes, and turns the flags
 * into a DownloadError in a fixed order of precedence.
 */
#include "download/FileDownload.h"

#include "download/DownloadError.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <qcoro/qcoronetworkreply.h>

#include <algorithm>
#include <memory>

namespace {

using DeleteLater = FileDownload::DeleteLater;

// Shared by get and contentLength, so both follow the same redirect rules and ask for the
// unencoded bytes; a chain of more than 10 redirects ends the reply with an error.
QNetworkRequest makeRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    // Every redirect is checked against the allowed hosts before it is followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(10);
    // Byte offsets must be those of the file itself, never of a compressed transfer.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Kiv"));
    return request;
}

// The address must parse and its scheme, compared in lower case, must be http or https. An empty
// host is not refused here; isRedirectAllowed checks the host itself.
bool isHttp(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// "bytes 100-199/200": first byte and whole size (-1 for "*").
std::optional<std::pair<qint64, qint64>> parseContentRange(const QByteArray& value)
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)\\s*$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(value));
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 first = match.captured(1).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    qint64 total = -1;
    if (match.captured(3) != QLatin1String("*")) {
        total = match.captured(3).toLongLong(&ok);
        if (!ok)
            return std::nullopt;
    }
    return std::make_pair(first, total);
}

bool isRedirect(int status)
{
    // Only these statuses are redirect heads that Qt may still follow; decide skips such heads
    // while the reply is running.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Strips a weak-validator prefix and one pair of surrounding quotes: W/"abc" and "abc" both give
// abc. A lone quote character is kept as it is.
QByteArray unquoted(QByteArray value)
{
    value = value.trimmed();
    if (value.startsWith("W/"))
        value = value.mid(2);
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
        value = value.mid(1, value.size() - 2);
    return value;
}

// Keeps what an answer says about the file; a later answer only adds what an earlier one lacked.
void noteFileHeaders(QNetworkReply* reply, FileDownload::Result& result)
{
    // A size that is not a whole number, or is negative, is ignored, so a later answer may still
    // supply it.
    if (result.linkedSize < 0 && reply->hasRawHeader("X-Linked-Size")) {
        bool ok = false;
        const qint64 size = reply->rawHeader("X-Linked-Size").trimmed().toLongLong(&ok);
        if (ok && size >= 0)
            result.linkedSize = size;
    }
    if (result.linkedEtag.isEmpty() && reply->hasRawHeader("X-Linked-Etag"))
        result.linkedEtag = unquoted(reply->rawHeader("X-Linked-Etag"));
    if (result.etag.isEmpty() && reply->hasRawHeader("ETag"))
        result.etag = unquoted(reply->rawHeader("ETag"));
}

// Follows a redirect only where the limits allow it; otherwise the reply is aborted.
void guardRedirects(QNetworkReply* reply, QObject* context, const QStringList& redirectHosts, bool* refused,
                    FileDownload::Result* result)
{
    // The reply already names the target when it asks: keep the address each hop starts from.
    auto current = std::make_shared<QUrl>(reply->request().url());
    // Under the user-verified policy set in makeRequest, the reply waits for redirectAllowed
    // before following a hop; aborting ends it instead. The refused flag lets the caller tell this
    // abort apart from others. The lambda copies the shared pointer, so every hop updates the same
    // base address.
    QObject::connect(reply, &QNetworkReply::redirected, context, [=](const QUrl& target) {
        // Headers of each redirecting answer are noted as well. contentLength passes no result, so
        // nothing is noted there.
        if (result)
            noteFileHeaders(reply, *result);
        const QUrl next = current->resolved(target);
        if (FileDownload::isRedirectAllowed(*current, next, redirectHosts)) {
            *current = next;
            emit reply->redirectAllowed();
            return;
        }
        *refused = true;
        reply->abort();
    });
}

// One GET's writing side: decides from the answer's head whether and how the body goes to the
// file, writes it as it arrives, and aborts the reply when the token is set.
class Transfer : public QObject {
public:
    // Connects everything before get first suspends, so every signal of the reply reaches this
    // object.
    Transfer(QNetworkReply* reply, const QString& path, qint64 resumeFrom, CancelToken cancel,
             FileDownload::Progress progress, const FileDownload::Limits& limits)
        : m_reply(reply)
        , m_resumeFrom(resumeFrom)
        , m_cancel(std::move(cancel))
        , m_progress(std::move(progress))
        , m_maxFileSize(limits.maxFileSize)
    {
        file.setFileName(path);
        connect(reply, &QNetworkReply::readyRead, this, &Transfer::readBody);
        // The head alone decides a length that is too large, before any body arrives.
        connect(reply, &QNetworkReply::metaDataChanged, this, &Transfer::decide);
        guardRedirects(reply, this, limits.redirectHosts, &redirectRefused, &result);
        // The token is a plain flag: look at it while the transfer runs.
        connect(&m_poll, &QTimer::timeout, this, &Transfer::checkCancel);
        // Polling every 50 ms makes a cancellation take effect within about that long after the
        // token is set.
        m_poll.start(50);
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, [this] {
            if (!m_reply->isFinished()) {
                deadlinePassed = true;
                m_reply->abort();
            }
        });
        // The deadline is never restarted: it bounds the whole transfer from this point on.
        m_deadline.start(limits.deadline);
        // Qt's own transfer timeout does not survive a redirect: a hop to a host that accepts
        // and never answers would wait for the deadline. Every sign of life restarts this one.
        m_stall.setSingleShot(true);
        m_stall.setInterval(limits.stall);
        connect(&m_stall, &QTimer::timeout, this, [this] {
            if (!m_reply->isFinished()) {
                stalled = true;
                m_reply->abort();
            }
        });
        // Each of these signals restarts the single-shot timer, so it fires only after a whole
        // stall interval without any of them. The first start covers the wait for the first
        // answer.
        const auto alive = [this] { m_stall.start(); };
        connect(reply, &QNetworkReply::redirected, this, alive);
        connect(reply, &QNetworkReply::metaDataChanged, this, alive);
        connect(reply, &QNetworkReply::readyRead, this, alive);
        connect(reply, &QNetworkReply::downloadProgress, this, alive);
        m_stall.start();
        // Signs of life that bring almost nothing: each window must bring its share of the floor.
        const double windowSeconds = std::chrono::duration<double>(limits.slowWindow).count();
        // Example: a minimumRate of 1024 and a 60-second window give a floor of 61440 body bytes
        // per window. A negative rate counts as 0.
        m_windowFloor = qint64(double(std::max<qint64>(limits.minimumRate, 0)) * windowSeconds);
        m_slow.setInterval(limits.slowWindow);
        connect(&m_slow, &QTimer::timeout, this, [this] {
            // Only bytes written to the file count in received, so headers or the dropped body of
            // a rejected answer do not keep a slow transfer alive.
            const qint64 moved = received - m_receivedAtWindowStart;
            m_receivedAtWindowStart = received;
            if (moved < m_windowFloor && !m_reply->isFinished()) {
                stalled = true;
                m_reply->abort();
            }
        });
        // With a floor of 0 the window timer never starts, and only the stall timer watches for
        // progress.
        if (m_windowFloor > 0)
            m_slow.start();
    }

    void stop()
    {
        m_poll.stop();
        m_deadline.stop();
        m_stall.stop();
        m_slow.stop();
    }

    // Flushes and closes the file; false when the last bytes could not be written.
    bool finishWriting()
    {
        // A file that was never opened (no accepted answer) has nothing to flush and counts as
        // written.
        if (!file.isOpen())
            return true;
        const bool flushed = file.flush();
        if (!flushed && writeError.isEmpty())
            writeError = file.errorString();
        file.close();
        return flushed;
    }

    // Runs from metaDataChanged, from each readyRead and once more after the reply finishes.
    // m_decided makes only the first call that sees the final answer count; after it the file is
    // open only when m_accepted is set.
    void decide()
    {
        if (m_decided)
            return;
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // The head of a redirect being followed is not the file's.
        if (!m_reply->isFinished() && isRedirect(status.toInt()))
            return;
        m_decided = true;
        // A reply with no HTTP answer at all leaves status 0, which get treats as a transport
        // failure rather than an answer to return.
        result.status = status.isValid() ? status.toInt() : 0;
        // Outside 200..299 the file is not opened, so an error page never overwrites or extends
        // the partial file.
        if (result.status < 200 || result.status > 299)
            return;
        noteFileHeaders(m_reply, result);
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        announcedBody = length.isValid() ? length.toLongLong() : -1;
        QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Truncate;
        if (result.status == 206) {
            const auto range = parseContentRange(m_reply->rawHeader("Content-Range"));
            // A 206 counts only when a resume was asked for and its first byte equals resumeFrom.
            // For resumeFrom 100, "bytes 100-199/200" is accepted and "bytes 0-199/200" is not.
            // Otherwise the file stays closed and badRange is reported, unless a network error
            // outranks it.
            if (m_resumeFrom <= 0 || !range || range->first != m_resumeFrom) {
                badRange = true;
                return;
            }
            mode = QIODevice::WriteOnly | QIODevice::Append;
            startOffset = m_resumeFrom;
            result.resumed = true;
            result.expectedFileSize = range->second >= 0 ? range->second
                : (announcedBody >= 0 ? m_resumeFrom + announcedBody : -1);
        } else {
            // A 200 replaces the file, so its Content-Length is the whole size. A 200 that answers
            // a range request also lands here and truncates.
            result.expectedFileSize = announcedBody;
        }
        // An unknown size (-1) never trips this check; readBody then measures the body chunk by
        // chunk.
        if (m_maxFileSize >= 0 && result.expectedFileSize > m_maxFileSize) {
            tooLarge = true;
            m_reply->abort();
            return;
        }
        // A failed open sets writeError without aborting. The body is then read and dropped, and
        // get reports the write error after the reply ends.
        if (!file.open(mode)) {
            writeError = file.errorString();
            return;
        }
        m_accepted = true;
    }

    QFile file;
    FileDownload::Result result;
    bool badRange = false;      // a partial answer that does not continue our bytes
    bool cancelledHere = false;
    bool tooLarge = false;
    bool deadlinePassed = false;
    bool stalled = false;
    bool redirectRefused = false;
    qint64 startOffset = 0;     // bytes kept from before this transfer
    qint64 announcedBody = -1;  // Content-Length of this answer
    qint64 received = 0;
    QString writeError;

private:
    // Every chunk is read out, accepted or not, so the bounded read buffer keeps draining; only an
    // accepted answer's bytes reach the file.
    void readBody()
    {
        decide();
        const QByteArray data = m_reply->readAll();
        if (!m_accepted)
            return;
        // Counts the bytes kept from before plus this chunk. With maxFileSize 1000, startOffset
        // 900 and 80 received, a 30-byte chunk makes 1010, and the transfer aborts before any of
        // that chunk is written.
        if (m_maxFileSize >= 0 && startOffset + received + data.size() > m_maxFileSize) {
            tooLarge = true;
            m_accepted = false;
            m_reply->abort();
            return;
        }
        // A short write stops the transfer rather than leave a gap in the file. m_accepted is
        // cleared so chunks still buffered are dropped.
        if (file.write(data) != data.size()) {
            writeError = file.errorString();
            m_accepted = false;
            m_reply->abort();
            return;
        }
        received += data.size();
        // Reports the position in the whole file, earlier bytes included, against the announced
        // whole size.
        if (m_progress)
            m_progress(startOffset + received, result.expectedFileSize);
    }

    void checkCancel()
    {
        if (m_cancel.isCancelled() && !m_reply->isFinished()) {
            cancelledHere = true;
            m_reply->abort();
        }
    }

    QNetworkReply* m_reply;
    const qint64 m_resumeFrom;
    const CancelToken m_cancel;
    const FileDownload::Progress m_progress;
    const qint64 m_maxFileSize;
    QTimer m_poll;
    QTimer m_deadline;
    QTimer m_stall;
    QTimer m_slow;
    qint64 m_windowFloor = 0;
    qint64 m_receivedAtWindowStart = 0;
    bool m_decided = false;
    bool m_accepted = false;  // a success answer whose body goes to the file
};

}  // namespace

QCoro::Task<FileDownload::Result> FileDownload::get(QNetworkAccessManager* manager, QUrl url, QString path,
                                                     qint64 resumeFrom, CancelToken cancel, Progress progress,
                                                     Limits limits)
{
    // The address and the token are checked before anything is sent, so an unsupported or already
    // cancelled call opens no connection.
    if (!isHttp(url))
        throw DownloadError::transport(QStringLiteral("Unsupported download address."));
    if (cancel.isCancelled())
        throw DownloadError::cancelled();

    QNetworkRequest request = makeRequest(url);
    // Example: resumeFrom 4096 asks for "bytes=4096-", everything from that byte to the end.
    if (resumeFrom > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(resumeFrom) + '-');
    // Both the reply and the Transfer are released through deleteLater, because this coroutine
    // resumes inside the reply's finished signal.
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(manager->get(request));
    // Bounded: a fast server cannot pile the file up in memory while the loop is busy.
    reply->setReadBufferSize(readBufferBytes);
    const std::unique_ptr<Transfer, DeleteLater> transfer(
        new Transfer(reply.get(), path, resumeFrom, cancel, std::move(progress), limits));
    co_await reply.get();
    // The order matters. The timers stop first; decide then covers an answer that finished without
    // readyRead, so an empty 200 still truncates the file; finishWriting closes the file before
    // the flags are read.
    transfer->stop();
    transfer->decide();
    transfer->finishWriting();

    // Cancellation outranks everything else. A set token together with a failed reply also counts,
    // which covers an abort that landed before the poll saw the token.
    if (transfer->cancelledHere || (cancel.isCancelled() && reply->error() != QNetworkReply::NoError))
        throw DownloadError::cancelled();
    if (transfer->redirectRefused)
        throw DownloadError::transport(QStringLiteral("The server redirected the download to %1, which is not allowed.")
                                           .arg(reply->url().host()));
    if (transfer->tooLarge)
        throw DownloadError::transport(QStringLiteral("The download is larger than expected."));
    if (transfer->deadlinePassed)
        throw DownloadError::transport(QStringLiteral("The download took too long and was stopped."));
    if (transfer->stalled)
        throw DownloadError::transport(QStringLiteral("The download stalled and timed out."));
    if (!transfer->writeError.isEmpty())
        throw DownloadError::file(QStringLiteral("Could not write %1: %2").arg(path, transfer->writeError));
    const int status = transfer->result.status;
    // A non-success answer is handed back with nothing written. A status of 0 means there was no
    // HTTP answer and falls through to the error checks below.
    if (status != 0 && (status < 200 || status > 299))
        co_return transfer->result;
    // An abort that no flag above claims is reported as a stall.
    if (reply->error() == QNetworkReply::OperationCanceledError)
        throw DownloadError::transport(QStringLiteral("The download stalled and timed out."));
    if (reply->error() != QNetworkReply::NoError)
        throw DownloadError::transport(reply->errorString());
    // Checked after the network errors, so a 206 that also failed reports the network error.
    if (transfer->badRange)
        throw DownloadError::transport(QStringLiteral("The server answered with a different part of the file."));
    // With an announced length, any difference means the body did not arrive as announced; without
    // one, whatever arrived is taken.
    if (transfer->announcedBody >= 0 && transfer->received != transfer->announcedBody)
        throw DownloadError::transport(QStringLiteral("The connection closed before the download finished."));
    // The full length on disk: bytes kept from before plus those written now.
    transfer->result.fileSize = transfer->startOffset + transfer->received;
    co_return transfer->result;
}

bool FileDownload::isRedirectAllowed(const QUrl& from, const QUrl& to, const QStringList& redirectHosts)
{
    if (!isHttp(to) || to.host().isEmpty())
        return false;
    if (from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && to.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return false;
    const QString host = to.host().toLower();
    // An explicit port, or else 443 for https and 80 otherwise.
    const auto defaultPort = [](const QUrl& url) {
        return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    };
    if (host == from.host().toLower()) {
        if (defaultPort(to) == defaultPort(from))
            return true;
        // The same site moving a plain address to https on its usual port.
        if (from.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 && to.port() == -1
            && from.port() == -1)
            return true;
    }
    for (const QString& allowed : redirectHosts) {
        const QString name = allowed.toLower();
        // An entry with a leading dot allows that name and every host under it: ".hf.co" allows
        // "hf.co" and "cdn.hf.co" but not "xhf.co". A plain entry allows only that exact host, and
        // case is ignored.
        if (name.startsWith(QLatin1Char('.')) ? (host.endsWith(name) || host == name.mid(1)) : host == name)
            return true;
    }
    return false;
}

QCoro::Task<FileDownload::Result> FileDownload::get(QNetworkAccessManager* manager, QUrl url, QString path,
                                                     qint64 resumeFrom, CancelToken cancel, Progress progress)
{
    return get(manager, std::move(url), std::move(path), resumeFrom, std::move(cancel), std::move(progress), Limits());
}

void FileDownload::DeleteLater::operator()(QObject* object) const
{
    object->deleteLater();
}

FileDownload::Manager FileDownload::makeManager()
{
    // The manager has no parent; the returned pointer alone owns it and hands it to deleteLater.
    return Manager(new QNetworkAccessManager);
}

QCoro::Task<std::optional<qint64>> FileDownload::contentLength(QNetworkAccessManager* manager, QUrl url)
{
    if (!isHttp(url))
        co_return std::nullopt;
    // Redirects stay on the same host and port, since no extra hosts are given. One timer of
    // stallTimeoutSeconds bounds the whole request and is not restarted by progress.
    std::unique_ptr<QNetworkReply, DeleteLater> reply(manager->head(makeRequest(url)));
    bool refused = false;
    guardRedirects(reply.get(), reply.get(), {}, &refused, nullptr);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply.get(), &QNetworkReply::abort);
    deadline.start(std::chrono::seconds(stallTimeoutSeconds));
    co_await reply.get();
    deadline.stop();
    // A refused redirect and the timer's abort both end with no length.
    if (refused || reply->error() == QNetworkReply::OperationCanceledError)
        co_return std::nullopt;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        co_return std::nullopt;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // A missing length and one of 0 both give none.
    if (!length.isValid() || length.toLongLong() < 1)
        co_return std::nullopt;
    co_return length.toLongLong();
}
