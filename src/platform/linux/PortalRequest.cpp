/*
 * Sends one portal method call at a time and hands the Response of its request object to a handler
 * at most once. send drops any earlier request, subscribes to the predicted request path before
 * the call goes out, and moves the subscription if the call's reply names another path; a call
 * error finishes with callFailed instead. A serial, bumped by every drop, marks replies of earlier
 * calls as stale.
 */
#include "platform/linux/PortalRequest.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString desktopPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString response = QStringLiteral("Response");

// The second Response argument is the a{sv} results; over D-Bus it usually arrives as a
// QDBusArgument that needs qdbus_cast, otherwise a plain map is taken. Fewer than two arguments
// gives an empty map.
QVariantMap resultsOf(const QDBusMessage& message)
{
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2)
        return {};
    const QVariant results = arguments.at(1);
    if (results.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(results.value<QDBusArgument>());
    return results.toMap();
}
}  // namespace

PortalRequest::PortalRequest(QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
}

PortalRequest::~PortalRequest()
{
    drop();
}

// Example: the unique name ":1.42" with token "t7" gives ".../request/1_42/t7": the leading colon
// goes and dots become underscores.
QString PortalRequest::pathFor(const QDBusConnection& bus, const QString& token)
{
    QString sender = bus.baseService();
    sender.remove(0, sender.startsWith(QLatin1Char(':')) ? 1 : 0);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

void PortalRequest::send(const QString& interface, const QString& method, QList<QVariant> arguments,
    QVariantMap options, const QString& token, Handler then, int timeoutMs)
{
    // Dropping first bumps the serial and unsubscribes, so nothing of the earlier request can
    // reach the new handler.
    drop();
    m_then = std::move(then);
    listen(pathFor(m_bus, token));
    options.insert(QStringLiteral("handle_token"), token);
    arguments.append(options);
    QDBusMessage call = QDBusMessage::createMethodCall(service, desktopPath, interface, method);
    call.setArguments(arguments);
    // Compared when the reply arrives: any drop or finish in between changes m_serial, and the
    // reply is then ignored.
    const quint64 serial = m_serial;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, serial](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (serial != m_serial)
            return;  // answered already, or dropped
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            finish({callFailed, {}, reply.error().message()});
            return;
        }
        // Only where the returned handle differs from the predicted path is the subscription
        // moved.
        if (reply.value().path() != m_path)
            listen(reply.value().path());
    });
}

void PortalRequest::drop()
{
    if (!m_path.isEmpty())
        m_bus.disconnect(service, m_path, requestInterface, response, this, SLOT(onResponse(QDBusMessage)));
    m_path.clear();
    m_then = {};
    ++m_serial;
}

void PortalRequest::listen(const QString& path)
{
    if (!m_path.isEmpty())
        m_bus.disconnect(service, m_path, requestInterface, response, this, SLOT(onResponse(QDBusMessage)));
    m_path = path;
    m_bus.connect(service, m_path, requestInterface, response, this, SLOT(onResponse(QDBusMessage)));
}

void PortalRequest::onResponse(const QDBusMessage& message)
{
    // A Response only counts for the path still awaited and with its response code present.
    if (message.path() != m_path || message.arguments().isEmpty())
        return;
    finish({message.arguments().constFirst().toUInt(), resultsOf(message), {}});
}

// Forgets the request before handing its answer on: the handler may well send the next one.
void PortalRequest::finish(const Answer& answer)
{
    // The handler is moved out before drop() clears m_then, so it survives the drop and is called
    // once.
    const Handler then = std::move(m_then);
    drop();
    if (then)
        then(answer);
}
