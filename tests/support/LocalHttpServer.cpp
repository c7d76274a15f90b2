/*
 * Serves scripted HTTP responses over loopback TCP for tests. onNewConnection wraps each accepted
 * socket in a Connection kept in m_connections. onReadyRead buffers bytes until the blank line
 * that ends the head, then parses it once, records the request and emits requestReceived. respond
 * then writes the head and the body in one of three ways: whole, in timed slices through
 * sendNextChunk, or only up to a stall point that releaseStalled later completes. finish runs on
 * disconnect and frees the record, and the destructor aborts whatever is still open.
 */
#include "LocalHttpServer.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

struct LocalHttpServer::Connection {
    QTcpSocket* socket = nullptr;
    QByteArray buffer;
    // Set once the head is parsed, so later bytes are only buffered; each connection gets one
    // answer.
    bool answered = false;
    QByteArray pending;  // body bytes still to send
    QByteArray held;     // the rest of a stalled body
    bool stalled = false;
    // Slice size and delay copied from the response when the body goes out in timed pieces.
    int chunkSize = 0;
    int intervalMs = 0;
    // Parented to the socket, so it is destroyed along with the socket.
    QTimer* timer = nullptr;
};

namespace {
// Codes not listed get a generic phrase, so a test can script any status number.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 204: return "No Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}
}  // namespace

LocalHttpServer::LocalHttpServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &LocalHttpServer::onNewConnection);
}

// Detaching this object's slots before abort keeps the disconnected signal from calling finish,
// which would remove entries and delete records while this loop still uses them.
LocalHttpServer::~LocalHttpServer()
{
    const auto connections = m_connections.values();
    for (Connection* connection : connections) {
        connection->socket->disconnect(this);
        connection->socket->abort();
        connection->socket->deleteLater();
        delete connection;
    }
}

bool LocalHttpServer::listen(const QHostAddress& address)
{
    // Port 0 lets the system pick a free port; port() reads back the one chosen.
    return m_server.listen(address, 0);
}

QUrl LocalHttpServer::url(const QString& path) const
{
    return QUrl(QStringLiteral("http://%1:%2%3").arg(m_server.serverAddress().toString()).arg(port()).arg(path));
}

void LocalHttpServer::route(const QString& path, Handler handler)
{
    m_routes.insert(path, std::move(handler));
}

void LocalHttpServer::route(const QString& path, const Response& response)
{
    // The response is captured by value, so every request to the path gets the same answer.
    route(path, [response](const Request&) { return response; });
}

void LocalHttpServer::routeRanged(const QString& path, QByteArray body)
{
    route(path, [body](const Request& request) { return ranged(body, request); });
}

LocalHttpServer::Response LocalHttpServer::ranged(const QByteArray& body, const Request& request)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes=(\\d+)-$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(request.header("range")));
    if (!match.hasMatch())
        return Response::ok(body);
    const qint64 first = match.captured(1).toLongLong();
    if (first >= body.size()) {
        Response r = Response::withStatus(416);
        r.headers.append({"Content-Range", "bytes */" + QByteArray::number(body.size())});
        return r;
    }
    Response r = Response::withStatus(206, body.mid(first));
    r.headers.append({"Content-Range", "bytes " + QByteArray::number(first) + '-' + QByteArray::number(body.size() - 1)
                                           + '/' + QByteArray::number(body.size())});
    return r;
}

// Matches the method and the decoded path exactly; the query plays no part.
int LocalHttpServer::count(const QByteArray& method, const QString& path) const
{
    int n = 0;
    for (const Request& request : m_requests)
        if (request.method == method && request.path == path)
            ++n;
    return n;
}

void LocalHttpServer::onNewConnection()
{
    // Drains every pending connection, since one newConnection signal can cover several.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        auto* connection = new Connection;
        connection->socket = socket;
        m_connections.insert(socket, connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, connection] { onReadyRead(connection); });
        connect(socket, &QTcpSocket::disconnected, this, [this, connection] { finish(connection); });
    }
}

void LocalHttpServer::onReadyRead(Connection* connection)
{
    connection->buffer += connection->socket->readAll();
    if (connection->answered)
        return;
    // A partial head waits for the next readyRead; any request body is never parsed.
    const qsizetype end = connection->buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    connection->answered = true;
    // Each line is trimmed later, so CRLF endings lose their carriage return.
    const QList<QByteArray> lines = connection->buffer.left(end).split('\n');
    Request request;
    // For "GET /file?x=1 HTTP/1.1" this gives method "GET", path "/file" and query "x=1".
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    const QUrl target = QUrl::fromEncoded(first.value(1));
    request.path = target.path();
    request.query = target.query();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines without a name before a colon are skipped; a repeated header keeps its last value.
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    m_requests.append(request);
    emit requestReceived(request);
    respond(connection, request);
}

void LocalHttpServer::respond(Connection* connection, const Request& request)
{
    // Routes are looked up by path alone; an unrouted path gets 404.
    const auto route = m_routes.constFind(request.path);
    const Response response = route != m_routes.constEnd() ? (*route)(request) : Response::withStatus(404, "not found");

    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    head += "Connection: close\r\n";
    // Chunked encoding takes precedence over Content-Length. With neither header, the client can
    // only find the end of the body when the connection closes.
    if (response.chunkedEncoding)
        head += "Transfer-Encoding: chunked\r\n";
    else if (response.sendContentLength)
        head += "Content-Length: " + QByteArray::number(response.announcedLength.value_or(response.body.size())) + "\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    connection->socket->write(head);

    // HEAD gets the full head, including the Content-Length of a body it never receives.
    if (request.method == "HEAD") {
        connection->socket->disconnectFromHost();
        return;
    }
    QByteArray body = response.body;
    if (response.chunkedEncoding) {
        // The encoded stream is what the other settings (pieces, stall) then apply to.
        QByteArray encoded;
        // A chunk size of zero makes the whole body one encoded chunk; the qMax keeps the step
        // positive for an empty body. For "abcde" with chunkSize 2 the result is
        // "2\r\nab\r\n2\r\ncd\r\n1\r\ne\r\n0\r\n\r\n".
        const qsizetype piece = response.chunkSize > 0 ? response.chunkSize : qMax<qsizetype>(body.size(), 1);
        for (qsizetype at = 0; at < body.size(); at += piece) {
            const QByteArray part = body.mid(at, piece);
            encoded += QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
        }
        body = encoded + "0\r\n\r\n";
    }
    // stallAfter counts bytes of what follows the head, which is the encoded stream when chunked.
    // For "abcdef" with stallAfter 3, "abc" is sent and "def" is held.
    const bool stall = response.stallAfter >= 0;
    if (stall) {
        connection->stalled = true;
        connection->held = body.mid(response.stallAfter);
        body = body.left(response.stallAfter);
    }
    // A stalled connection stays open here; releaseStalled closes it.
    if (response.chunkSize <= 0 || body.isEmpty()) {
        connection->socket->write(body);
        if (!stall)
            connection->socket->disconnectFromHost();
        return;
    }
    connection->pending = body;
    connection->chunkSize = response.chunkSize;
    connection->intervalMs = response.chunkIntervalMs;
    connection->timer = new QTimer(connection->socket);
    connection->timer->setSingleShot(true);
    // Closes after the last slice unless the body stalls, in which case releaseStalled closes it.
    connect(connection->timer, &QTimer::timeout, this, [this, connection, stall] {
        sendNextChunk(connection);
        if (connection->pending.isEmpty() && !stall)
            connection->socket->disconnectFromHost();
    });
    sendNextChunk(connection);
}

// Unsent slices come before the held tail in the body, so writing pending then held keeps the byte
// order.
void LocalHttpServer::releaseStalled()
{
    const auto connections = m_connections.values();
    for (Connection* connection : connections) {
        if (!connection->stalled)
            continue;
        connection->stalled = false;
        if (connection->timer)
            connection->timer->stop();
        connection->socket->write(connection->pending + connection->held);
        connection->pending.clear();
        connection->held.clear();
        connection->socket->disconnectFromHost();
    }
}

// For 10 bytes with chunkSize 4, this writes 4, 4 and 2 bytes one interval apart, then fires a
// zero-delay tick.
void LocalHttpServer::sendNextChunk(Connection* connection)
{
    if (connection->pending.isEmpty())
        return;
    connection->socket->write(connection->pending.left(connection->chunkSize));
    connection->pending.remove(0, connection->chunkSize);
    if (!connection->pending.isEmpty())
        connection->timer->start(connection->intervalMs);
    else
        connection->timer->start(0);  // lets the timer's handler close the line
}

// The result of the removal guards against freeing a record that is already gone.
void LocalHttpServer::finish(Connection* connection)
{
    if (!m_connections.remove(connection->socket))
        return;
    if (connection->timer)
        connection->timer->stop();
    // deleteLater, because this runs inside the socket's own disconnected signal.
    connection->socket->deleteLater();
    delete connection;
}
