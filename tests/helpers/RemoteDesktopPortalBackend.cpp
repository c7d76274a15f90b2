// A remote-desktop portal back end for the test desktop: the real xdg-desktop-portal front end
// calls it (org.freedesktop.impl.portal.RemoteDesktop) and it types through mutter's own
// remote-desktop API (org.gnome.Mutter.RemoteDesktop), as GNOME's back end does. The "dialog"
// answers as the test says; the test reads what happened through org.kiv.test.RemoteDesktop at
// /org/kiv/test: SetAnswer(u response), Consents() -> u, Keys() -> as ("keysym:state"),
// CloseSessions(). Prints "READY" once it owns its name.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QHash>
#include <QStringList>
#include <cstdio>

namespace {
// Answers the portal front end's remote-desktop calls on the test bus and forwards typed keys to
// mutter's remote-desktop service, while it records consents and keys for the test. Backend is one
// virtual object registered at the portal path, at the control path and at each session handle, so
// handleMessage sorts every call by interface. A session is created at CreateSession and gets its
// device types at SelectDevices. Only at Start, and only if the test's answer is 0, does it get a
// mutter session, which is then started. NotifyKeyboardKeysym is forwarded only for a started
// session, and both the front end's Close and the test's CloseSessions stop the mutter session.
const QString mutterService = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString mutterPath = QStringLiteral("/org/gnome/Mutter/RemoteDesktop");
const QString mutterSession = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");
const QString implRemoteDesktop = QStringLiteral("org.freedesktop.impl.portal.RemoteDesktop");
const QString implSession = QStringLiteral("org.freedesktop.impl.portal.Session");
const QString control = QStringLiteral("org.kiv.test.RemoteDesktop");
const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");

// Per-portal-session state, kept in m_sessions under the session handle the front end chose.
struct Session {
    QString mutterPath;  // mutter's session, created at Start
    // Device types from SelectDevices, handed back in Start's results; stays 0 if SelectDevices
    // never came.
    uint devices = 0;
    // Set only after mutter accepted Start; key events for a session without it are refused.
    bool started = false;
};

class Backend : public QDBusVirtualObject {
public:
    explicit Backend(QDBusConnection bus)
        : m_bus(std::move(bus))
    {
    }

    QString introspect(const QString& path) const override
    {
        // Only the portal path is described; the control and session paths answer calls without
        // introspection data.
        if (path == QLatin1String("/org/freedesktop/portal/desktop"))
            return QStringLiteral(
                "<interface name=\"org.freedesktop.impl.portal.RemoteDesktop\">"
                "<method name=\"CreateSession\"><arg type=\"o\" direction=\"in\"/><arg type=\"o\" direction=\"in\"/>"
                "<arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/><arg type=\"u\" direction=\"out\"/>"
                "<arg type=\"a{sv}\" direction=\"out\"/></method>"
                "<property name=\"AvailableDeviceTypes\" type=\"u\" access=\"read\"/>"
                "<property name=\"version\" type=\"u\" access=\"read\"/></interface>");
        return {};
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString member = message.member();
        const QString iface = message.interface();
        const QList<QVariant> args = message.arguments();
        if (iface == properties) {
            // Get ignores the interface name in args.at(0) and looks the property up by name
            // alone; property() gives an invalid QVariant for a name it does not know.
            if (member == QLatin1String("Get") && args.size() == 2)
                return reply(connection, message, {QVariant::fromValue(QDBusVariant(property(args.at(1).toString())))});
            if (member == QLatin1String("GetAll")) {
                QVariantMap all{{QStringLiteral("AvailableDeviceTypes"), property(QStringLiteral("AvailableDeviceTypes"))},
                    {QStringLiteral("version"), property(QStringLiteral("version"))}};
                return reply(connection, message, {all});
            }
            return false;
        }
        if (iface == implRemoteDesktop)
            return remoteDesktop(member, args, message, connection);
        // The front end closed the session itself, so no Closed signal is sent back.
        if (iface == implSession && member == QLatin1String("Close")) {
            closeSession(message.path(), false);
            return reply(connection, message, {});
        }
        if (iface == control)
            return controlCall(member, args, message, connection);
        return false;
    }

private:
    // Fixed values; GetAll reports the same two names that introspect() lists.
    QVariant property(const QString& name) const
    {
        if (name == QLatin1String("AvailableDeviceTypes"))
            return uint(7);
        if (name == QLatin1String("version"))
            return uint(1);
        return {};
    }

    bool reply(const QDBusConnection& connection, const QDBusMessage& message, const QList<QVariant>& values)
    {
        QDBusMessage answer = message.createReply(values);
        return connection.send(answer);
    }

    // Portal replies are (u response, a{sv} results); every failure in this file answers 2 and
    // every success 0.
    bool answer(const QDBusConnection& connection, const QDBusMessage& message, uint response, QVariantMap results = {})
    {
        return reply(connection, message, {response, results});
    }

    QDBusMessage mutterCall(const QString& path, const QString& iface, const QString& method, const QList<QVariant>& a = {})
    {
        QDBusMessage call = QDBusMessage::createMethodCall(mutterService, path, iface, method);
        call.setArguments(a);
        // Blocks this process, its event loop included, for up to 10 seconds; a timeout or an
        // error comes back as an error message, which callers check by its type.
        return m_bus.call(call, QDBus::Block, 10000);
    }

    bool remoteDesktop(const QString& member, const QList<QVariant>& args, const QDBusMessage& message,
        const QDBusConnection& connection)
    {
        if (member == QLatin1String("CreateSession") && args.size() == 4) {
            // Arguments are (request handle, session handle, app id, options); the session handle
            // becomes both the map key and the returned session_id.
            const QString sessionPath = args.at(1).value<QDBusObjectPath>().path();
            m_sessions.insert(sessionPath, Session{});
            // Registered so that the front end's Session.Close on this path reaches handleMessage.
            m_bus.registerVirtualObject(sessionPath, this);
            return answer(connection, message, 0, {{QStringLiteral("session_id"), sessionPath}});
        }
        if (member == QLatin1String("SelectDevices") && args.size() == 4) {
            const QString sessionPath = args.at(1).value<QDBusObjectPath>().path();
            // A handle unknown here, for example one already closed, gets response 2.
            if (!m_sessions.contains(sessionPath))
                return answer(connection, message, 2);
            const QVariantMap options = qdbus_cast<QVariantMap>(args.at(3));
            // A missing types option counts as 7, the same value AvailableDeviceTypes reports.
            m_sessions[sessionPath].devices = options.value(QStringLiteral("types"), uint(7)).toUInt();
            return answer(connection, message, 0);
        }
        if (member == QLatin1String("Start") && args.size() == 5) {
            const QString sessionPath = args.at(1).value<QDBusObjectPath>().path();
            if (!m_sessions.contains(sessionPath))
                return answer(connection, message, 2);
            // Counted before the answer is checked, so declined dialogs are counted too; m_answer
            // stays in force for every later Start until it is changed.
            ++m_consents;
            if (m_answer != 0)
                return answer(connection, message, m_answer);
            // Mutter's CreateSession is called with no arguments, and its first reply argument is
            // taken as the new session's object path.
            const QDBusMessage created = mutterCall(mutterPath, QStringLiteral("org.gnome.Mutter.RemoteDesktop"),
                QStringLiteral("CreateSession"));
            if (created.type() != QDBusMessage::ReplyMessage)
                return answer(connection, message, 2);
            Session& session = m_sessions[sessionPath];
            // Stored before mutter's Start, so closeSession stops the mutter session even when
            // Start below fails.
            session.mutterPath = created.arguments().value(0).value<QDBusObjectPath>().path();
            const QDBusMessage started = mutterCall(session.mutterPath, mutterSession, QStringLiteral("Start"));
            if (started.type() != QDBusMessage::ReplyMessage) {
                std::fprintf(stderr, "mutter did not start: %s\n", qPrintable(started.errorMessage()));
                return answer(connection, message, 2);
            }
            session.started = true;
            return answer(connection, message, 0, {{QStringLiteral("devices"), session.devices}});
        }
        if (member == QLatin1String("NotifyKeyboardKeysym") && args.size() == 4) {
            // Arguments are (session handle, options, keysym, state). The key is logged before the
            // started check, so Keys() also lists refused keys: keysym 97 with state 1 is logged
            // as "97:1".
            const QString sessionPath = args.at(0).value<QDBusObjectPath>().path();
            const int keysym = args.at(2).toInt();
            const uint state = args.at(3).toUInt();
            m_keys << QStringLiteral("%1:%2").arg(keysym).arg(state);
            // A handle that was never created gives a default Session whose started is false, so
            // it is refused below.
            const Session session = m_sessions.value(sessionPath);
            if (!session.started) {
                connection.send(message.createErrorReply(QDBusError::AccessDenied, QStringLiteral("not started")));
                return true;
            }
            const QDBusMessage sent = mutterCall(session.mutterPath, mutterSession,
                QStringLiteral("NotifyKeyboardKeysym"), {uint(keysym), state != 0});
            if (sent.type() != QDBusMessage::ReplyMessage)
                std::fprintf(stderr, "mutter refused a key: %s\n", qPrintable(sent.errorMessage()));
            return reply(connection, message, {});
        }
        return false;
    }

    void closeSession(const QString& path, bool announce)
    {
        if (!m_sessions.contains(path))
            return;
        // take() removes the entry before mutter is called, so a second close of the same path
        // returns early above.
        const Session session = m_sessions.take(path);
        if (!session.mutterPath.isEmpty())
            mutterCall(session.mutterPath, mutterSession, QStringLiteral("Stop"));
        // Only CloseSessions asks for this signal, since there the front end did not start the
        // close itself.
        if (announce)
            m_bus.send(QDBusMessage::createSignal(path, implSession, QStringLiteral("Closed")));
        // Drops the registration made at CreateSession.
        m_bus.unregisterObject(path);
    }

    bool controlCall(const QString& member, const QList<QVariant>& args, const QDBusMessage& message,
        const QDBusConnection& connection)
    {
        if (member == QLatin1String("SetAnswer") && args.size() == 1) {
            // Applies to every later Start, not only the next one.
            m_answer = args.at(0).toUInt();
            return reply(connection, message, {});
        }
        if (member == QLatin1String("Consents"))
            return reply(connection, message, {m_consents});
        if (member == QLatin1String("Keys"))
            return reply(connection, message, {m_keys});
        if (member == QLatin1String("CloseSessions")) {
            // keys() returns a separate list, so closeSession can remove entries from m_sessions
            // while this loop runs.
            for (const QString& path : m_sessions.keys())
                closeSession(path, true);
            return reply(connection, message, {});
        }
        return false;
    }

    QDBusConnection m_bus;
    QHash<QString, Session> m_sessions;
    uint m_answer = 0;
    // Start calls seen, whatever they were answered.
    uint m_consents = 0;
    // Each key event as "keysym:state", in arrival order, never cleared.
    QStringList m_keys;
};
}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Backend backend(bus);
    // The same object serves the portal path and the control path; the service name is requested
    // only after both paths are registered.
    if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &backend)
        || !bus.registerVirtualObject(QStringLiteral("/org/kiv/test"), &backend)
        || !bus.registerService(QStringLiteral("org.freedesktop.impl.portal.desktop.kivremote"))) {
        std::fprintf(stderr, "cannot serve the back end: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    // Flushed at once, so a test reading this process's output sees READY without waiting for the
    // buffer to fill.
    std::printf("READY\n");
    std::fflush(stdout);
    return app.exec();
}
