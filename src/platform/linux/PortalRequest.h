#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>

// One request of the desktop portal at a time, as the portal's dialogs answer them: the method is
// called with a handle token, and the Response of its org.freedesktop.portal.Request object is
// handed on once. It listens where the portal puts that object before the call goes out, so an
// answer that comes at once is not missed, and moves to the path the portal returns where that
// differs (portals older than the handle token). A method call that fails is an answer of its own.
// Main thread.
class PortalRequest : public QObject {
    Q_OBJECT
public:
    // Our own response code: the method call returned an error, so no Response will come.
    static constexpr uint callFailed = 99;

    struct Answer {
        uint response = 0;  // the portal's: 0 done, 1 cancelled by the user, 2 ended otherwise; or callFailed
        QVariantMap results;
        QString error;  // the call's error message, with callFailed
    };
    using Handler = std::function<void(const Answer&)>;

    explicit PortalRequest(QDBusConnection bus, QObject* parent = nullptr);
    ~PortalRequest() override;

    // Calls method of the portal's interface with arguments and then options, whose handle_token
    // becomes token; the request before is dropped. timeoutMs bounds the method call (-1: D-Bus's
    // default), not the answer, which may wait for the user.
    void send(const QString& interface, const QString& method, QList<QVariant> arguments, QVariantMap options,
        const QString& token, Handler then, int timeoutMs = -1);
    // Forgets the outstanding request: nothing of it is handed on any more.
    void drop();
    bool isPending() const { return !m_path.isEmpty(); }
    // Where the outstanding request's Response is awaited.
    QString path() const { return m_path; }

    // Where the portal puts the request object of a call with this handle token.
    static QString pathFor(const QDBusConnection& bus, const QString& token);

private slots:
    void onResponse(const QDBusMessage& message);

private:
    void listen(const QString& path);
    void finish(const Answer& answer);

    QDBusConnection m_bus;
    QString m_path;
    Handler m_then;
    quint64 m_serial = 0;  // a reply to a call before this one is ignored
};
