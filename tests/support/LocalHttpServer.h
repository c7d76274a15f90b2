#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QHostAddress>
#include <QTcpServer>
#include <QUrl>

#include <functional>
#include <optional>

class QTcpSocket;

// A scripted HTTP/1.1 server on 127.0.0.1 for tests. Each route answers a path (query ignored)
// with a response the test sets up: any status, with or without Content-Length, with a
// Content-Length that lies, with a slow body, or with a body that stops part-way and stalls.
// HEAD gets the same head as GET without the body. One request per connection. Runs on the
// thread that created it, so that thread's event loop must run while clients talk to it.
class LocalHttpServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QString path;   // decoded path, without the query
        QString query;
        QHash<QByteArray, QByteArray> headers;  // names in lower case
        QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
    };

    struct Response {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        bool sendContentLength = true;
        std::optional<qint64> announcedLength;  // a Content-Length other than the body's size
        int chunkSize = 0;                      // > 0: the body goes out in chunks...
        int chunkIntervalMs = 0;                // ...this far apart
        qint64 stallAfter = -1;                 // >= 0: stop after this many body bytes until released
        bool chunkedEncoding = false;           // Transfer-Encoding: chunked (no Content-Length)

        static Response ok(QByteArray body) { Response r; r.body = std::move(body); return r; }
        static Response withStatus(int code, QByteArray body = {}) { Response r; r.status = code; r.body = std::move(body); return r; }
        // A 302 to location (another server's address, or a path on this one).
        static Response redirect(const QByteArray& location)
        {
            Response r = withStatus(302);
            r.headers.append({"Location", location});
            return r;
        }
    };

    using Handler = std::function<Response(const Request&)>;

    explicit LocalHttpServer(QObject* parent = nullptr);
    ~LocalHttpServer() override;

    // Listens on 127.0.0.1 (or another loopback address, such as 127.0.0.2 for a second host) on
    // a free port.
    bool listen(const QHostAddress& address = QHostAddress::LocalHost);
    quint16 port() const { return m_server.serverPort(); }
    // http://<address>:<port><path>
    QUrl url(const QString& path = QString()) const;

    void route(const QString& path, Handler handler);
    void route(const QString& path, const Response& response);
    // Serves a file's bytes with Range support (206 for "bytes=N-", 416 beyond the end).
    void routeRanged(const QString& path, QByteArray body);
    static Response ranged(const QByteArray& body, const Request& request);

    QList<Request> requests() const { return m_requests; }
    int count(const QByteArray& method, const QString& path) const;
    // Sends the rest of every stalled body and closes those connections.
    void releaseStalled();
    // Connections that are open right now (a stalled body keeps one open).
    int openConnections() const { return int(m_connections.size()); }

signals:
    void requestReceived(const LocalHttpServer::Request& request);

private:
    struct Connection;
    void onNewConnection();
    void onReadyRead(Connection* connection);
    void respond(Connection* connection, const Request& request);
    void sendNextChunk(Connection* connection);
    void finish(Connection* connection);

    QTcpServer m_server;
    QHash<QString, Handler> m_routes;
    QList<Request> m_requests;
    QHash<QTcpSocket*, Connection*> m_connections;
};
