// A global-shortcuts back end for the desktop-portal front end on a test bus. It stands in for the
// desktop: the first binding of a shortcut by an application "shows a dialog" that assigns a trigger
// (or is declined), later bindings of the same shortcut reuse it. A test drives it through
// org.kiv.test.ShortcutsBackend: Press/Release fire the shortcut, SetTrigger reassigns it,
// SetAnswer decides the next dialog, Counts tells what the front end asked for.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QStringList>
#include <cstdio>

// Plays the desktop's global-shortcuts back end for the portal front end and lets a test fire
// shortcuts, reassign triggers and read counters. Shortcut is the (sa{sv}) pair of the portal's
// shortcut lists, marshaled by the two operators below, and main registers it and its list with Qt
// D-Bus before serving. One Backend object serves every path on the bus. Sessions are keyed by
// handle and hold the application id and the ids bound last, while triggers are keyed "app/id" and
// outlive sessions, so when a second session of the same application binds the same ids, no dialog
// is shown.
struct Shortcut {
    QString id;
    QVariantMap properties;
};
Q_DECLARE_METATYPE(Shortcut)

QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut)
{
    // The field order here and in the reader must match the (sa{sv}) signature.
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

namespace {
const QString implName = QStringLiteral("org.freedesktop.impl.portal.desktop.kivtest.shortcuts");
const QString implPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString implInterface = QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts");
const QString implSession = QStringLiteral("org.freedesktop.impl.portal.Session");
const QString controlInterface = QStringLiteral("org.kiv.test.ShortcutsBackend");
const QString defaultTrigger = QStringLiteral("Ctrl+Alt+D");

class Backend : public QDBusVirtualObject {
public:
    explicit Backend(QDBusConnection bus)
        : m_bus(std::move(bus))
    {
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        // Arguments begin (request handle, session handle, app id); only the session handle and
        // app id are kept.
        if (message.interface() == implInterface && member == QLatin1String("CreateSession") && args.size() >= 4) {
            ++m_creates;
            const QString session = args.at(1).value<QDBusObjectPath>().path();
            // A new session has no bound ids until BindShortcuts; a repeated handle replaces the
            // old entry.
            m_sessions.insert(session, {args.at(2).toString(), {}});
            // The 1.16 front end copies "shortcuts" from these results into its own.
            reply(message, {0u, QVariant::fromValue(QVariantMap{{QStringLiteral("session_handle"), session},
                                    {QStringLiteral("shortcuts"), QVariant::fromValue(QList<Shortcut>())}})});
            return true;
        }
        if (message.interface() == implInterface && member == QLatin1String("BindShortcuts") && args.size() >= 5) {
            ++m_binds;
            const QString session = args.at(1).value<QDBusObjectPath>().path();
            // An unknown handle, for example one already closed, gets response 2, with only
            // m_binds counted.
            if (!m_sessions.contains(session)) {
                reply(message, {2u, QVariant::fromValue(QVariantMap())});
                return true;
            }
            const QList<Shortcut> asked = qdbus_cast<QList<Shortcut>>(args.at(2).value<QDBusArgument>());
            const QString app = m_sessions[session].app;
            QStringList ids;
            bool needsDialog = false;
            for (const Shortcut& shortcut : asked) {
                ids << shortcut.id;
                // Descriptions are keyed by shortcut id alone, so two applications using the same
                // id share one description, and the last one bound wins.
                m_descriptions[shortcut.id] = shortcut.properties.value(QStringLiteral("description")).toString();
                // One missing trigger is enough: for app "a" binding x and y with only "a/x"
                // known, the dialog shows and both ids get the default trigger, which replaces the
                // one "a/x" had.
                needsDialog = needsDialog || !m_triggers.contains(app + QLatin1Char('/') + shortcut.id);
            }
            if (needsDialog) {
                ++m_dialogs;
                // When the dialog is declined, neither the triggers nor the session's ids change,
                // so a later Press of these ids does not reach this session.
                if (m_answer != 0) {
                    reply(message, {m_answer, QVariant::fromValue(QVariantMap())});
                    return true;
                }
                for (const QString& id : ids)
                    m_triggers.insert(app + QLatin1Char('/') + id, defaultTrigger);
            }
            // Replaces the session's earlier list rather than adding to it.
            m_sessions[session].ids = ids;
            reply(message, {0u, QVariant::fromValue(QVariantMap{
                                    {QStringLiteral("shortcuts"), QVariant::fromValue(listFor(session))}})});
            return true;
        }
        if (message.interface() == implInterface && member == QLatin1String("ListShortcuts") && args.size() >= 2) {
            // An unknown handle lists nothing, since listFor sees a default Session.
            const QString session = args.at(1).value<QDBusObjectPath>().path();
            reply(message, {0u, QVariant::fromValue(QVariantMap{
                                    {QStringLiteral("shortcuts"), QVariant::fromValue(listFor(session))}})});
            return true;
        }
        if (message.interface() == implSession && member == QLatin1String("Close")) {
            // No Closed signal is sent, because the front end started the close.
            m_sessions.remove(message.path());
            reply(message, {});
            return true;
        }
        if (message.interface() == controlInterface)
            return control(message);
        return false;
    }

private:
    struct Session {
        QString app;
        QStringList ids;
    };

    bool control(const QDBusMessage& message)
    {
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        if ((member == QLatin1String("Press") || member == QLatin1String("Release")) && args.size() == 1) {
            const QString id = args.at(0).toString();
            uint reached = 0;
            // Sessions are visited in handle order, since m_sessions is a QMap.
            for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it) {
                if (!it->ids.contains(id))
                    continue;
                // Activated and Deactivated carry (session handle, shortcut id, timestamp in
                // milliseconds, options).
                QDBusMessage signal = QDBusMessage::createSignal(implPath, implInterface,
                    member == QLatin1String("Press") ? QStringLiteral("Activated") : QStringLiteral("Deactivated"));
                signal << QVariant::fromValue(QDBusObjectPath(it.key())) << id
                       << QVariant::fromValue(quint64(QDateTime::currentMSecsSinceEpoch())) << QVariantMap();
                m_bus.send(signal);
                ++reached;
            }
            // The number of sessions signalled; 0 when no session bound the id.
            reply(message, {reached});
            return true;
        }
        if (member == QLatin1String("SetTrigger") && args.size() == 2) {
            const QString id = args.at(0).toString();
            for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it) {
                if (!it->ids.contains(id))
                    continue;
                // Each matching session's application gets the new trigger, and that session
                // receives its whole updated list.
                m_triggers.insert(it->app + QLatin1Char('/') + id, args.at(1).toString());
                QDBusMessage signal = QDBusMessage::createSignal(implPath, implInterface, QStringLiteral("ShortcutsChanged"));
                signal << QVariant::fromValue(QDBusObjectPath(it.key())) << QVariant::fromValue(listFor(it.key()));
                m_bus.send(signal);
            }
            reply(message, {});
            return true;
        }
        if (member == QLatin1String("SetAnswer") && args.size() == 1) {
            // Stays in force for every later dialog until it is set again.
            m_answer = args.at(0).toUInt();
            reply(message, {});
            return true;
        }
        if (member == QLatin1String("Counts")) {
            // CreateSession calls, BindShortcuts calls, dialogs shown, sessions open.
            reply(message, {m_creates, m_binds, m_dialogs, uint(m_sessions.size())});
            return true;
        }
        if (member == QLatin1String("Description") && args.size() == 1) {
            // An empty string for an id that was never bound.
            reply(message, {m_descriptions.value(args.at(0).toString())});
            return true;
        }
        return false;
    }

    QList<Shortcut> listFor(const QString& session) const
    {
        QList<Shortcut> list;
        // value() of an unknown handle gives an empty Session, hence an empty list.
        const Session found = m_sessions.value(session);
        for (const QString& id : found.ids) {
            // An id with no stored trigger gets an empty trigger_description.
            list.append({id, {{QStringLiteral("description"), m_descriptions.value(id)},
                                 {QStringLiteral("trigger_description"),
                                     m_triggers.value(found.app + QLatin1Char('/') + id)}}});
        }
        return list;
    }

    void reply(const QDBusMessage& message, const QList<QVariant>& values)
    {
        // Each value becomes its own out argument, so {0u, map} is sent as (u a{sv}).
        QDBusMessage answer = message.createReply();
        for (const QVariant& value : values)
            answer << value;
        m_bus.send(answer);
    }

    QDBusConnection m_bus;
    QMap<QString, Session> m_sessions;
    QHash<QString, QString> m_triggers;  // application/shortcut id: the trigger the "dialog" assigned
    QHash<QString, QString> m_descriptions;
    uint m_answer = 0;
    uint m_creates = 0, m_binds = 0, m_dialogs = 0;
};
}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // Registered before any call can arrive, so that the operators above can marshal the shortcut
    // lists.
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<QList<Shortcut>>();
    // The bus named by DBUS_SESSION_BUS_ADDRESS: the test desktop's or a test's own.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "shortcuts back end: no session bus\n");
        return 1;
    }
    Backend backend(bus);
    // SubPath hands every object path below / to this object, session handles included, so
    // sessions need no registration of their own.
    if (!bus.registerVirtualObject(QStringLiteral("/"), &backend, QDBusConnection::SubPath)) {
        std::fprintf(stderr, "shortcuts back end: cannot register its objects\n");
        return 1;
    }
    // Requested only after the objects are in place, so calls sent once the name appears find a
    // handler.
    if (!bus.registerService(implName)) {
        std::fprintf(stderr, "shortcuts back end: %s is taken\n", qPrintable(implName));
        return 1;
    }
    return app.exec();
}
