/*
 * Turns one desktop-wide shortcut, got from the GlobalShortcuts portal, into function-key
 * flagsChanged events for the registered monitors. open asks for a session through PortalRequest,
 * its answer leads to bind, and the bind answer records the trigger and reaches bound; from then
 * on Activated and Deactivated for our session press and release the key. Every failure goes
 * through lose, which drops the pending request, forgets the session and releases a held key. A
 * service watcher and a single-shot timer ask for a new session when the portal leaves or comes
 * back, until maxReopenings attempts pass without a binding.
 */
#include "platform/linux/PortalGlobalShortcuts.h"

#include "core/Log.h"
#include "vocabulary/KeyCodes.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

// One shortcut on the wire: its id and its properties, a(sa{sv}) in a list.
struct PortalShortcutEntry {
    QString id;
    QVariantMap properties;
};
Q_DECLARE_METATYPE(PortalShortcutEntry)

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcutEntry& entry)
{
    // The field order must match operator>> below, and the structure matches the (sa{sv}) element
    // of the portal's list.
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcutEntry& entry)
{
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

namespace {
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");
// Shown by the desktop beside the trigger it lets the user choose.
const QString shortcutDescription = QStringLiteral("Hold to dictate");
// A portal that left the bus is asked again after this long, which has the bus start it anew.
constexpr int reopenDelayMs = 1000;
// A portal that leaves again and again (one that our requests make crash, say) is let be after this
// many attempts without a binding.
constexpr int maxReopenings = 3;

void registerTypes()
{
    // The static is initialised once, so the D-Bus types are registered a single time however many
    // objects are built.
    static const bool registered = [] {
        qDBusRegisterMetaType<PortalShortcutEntry>();
        qDBusRegisterMetaType<QList<PortalShortcutEntry>>();
        return true;
    }();
    Q_UNUSED(registered);
}

// The trigger the desktop describes for our shortcut in a list of shortcuts; none when the list
// does not hold it.
std::optional<QString> triggerIn(const QVariant& shortcuts)
{
    QList<PortalShortcutEntry> entries;
    // Arguments read from a signal or reply arrive still marshalled as a QDBusArgument; an already
    // converted list takes the other branch, and anything else leaves the list empty, giving
    // nullopt.
    if (shortcuts.canConvert<QDBusArgument>())
        entries = qdbus_cast<QList<PortalShortcutEntry>>(shortcuts.value<QDBusArgument>());
    else if (shortcuts.canConvert<QList<PortalShortcutEntry>>())
        entries = shortcuts.value<QList<PortalShortcutEntry>>();
    for (const PortalShortcutEntry& entry : entries) {
        if (entry.id == PortalGlobalShortcuts::shortcutId)
            return entry.properties.value(QStringLiteral("trigger_description")).toString();
    }
    return std::nullopt;
}

QString pathArgument(const QVariant& value)
{
    // The portal types paths as object paths; a plain string is taken as it is.
    if (value.canConvert<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}
}  // namespace

const QString PortalGlobalShortcuts::shortcutId = QStringLiteral("dictate");

QDBusMessage PortalGlobalShortcuts::offerQuestion()
{
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath,
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << shortcutsInterface << QStringLiteral("version");
    return call;
}

bool PortalGlobalShortcuts::offeredIn(const QDBusMessage& reply)
{
    // An error reply, which is what comes back when the portal lacks the interface, counts as not
    // offered, as does a version of 0 or one that is not a number.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    return reply.arguments().first().value<QDBusVariant>().variant().toUInt() >= 1;
}

bool PortalGlobalShortcuts::isOffered(const QDBusConnection& bus, int timeoutMs)
{
    if (!bus.isConnected())
        return false;
    // Blocks for up to timeoutMs.
    return offeredIn(bus.call(offerQuestion(), QDBus::Block, timeoutMs));
}

PortalGlobalShortcuts::PortalGlobalShortcuts(QDBusConnection bus)
    : m_bus(std::move(bus))
    , m_request(m_bus)
{
    // Registered before the bus check, so the types are known even for an object without a bus.
    registerTypes();
    if (!m_bus.isConnected())
        return;
    m_bus.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Activated"), this,
        SLOT(onActivated(QDBusMessage)));
    m_bus.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Deactivated"), this,
        SLOT(onDeactivated(QDBusMessage)));
    m_bus.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("ShortcutsChanged"), this,
        SLOT(onShortcutsChanged(QDBusMessage)));
    m_watcher = new QDBusServiceWatcher(portalService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString&, const QString&, const QString& newOwner) { onPortalOwnerChanged(newOwner); });
    m_reopen = new QTimer(this);
    m_reopen->setSingleShot(true);
    m_reopen->setInterval(reopenDelayMs);
    connect(m_reopen, &QTimer::timeout, this, [this] {
        // A timer that fires after the state has moved on, for example after the returning portal
        // was already reopened from onPortalOwnerChanged, does nothing and is not counted.
        if (m_state != State::portalGone)
            return;
        ++m_reopenings;
        open();
    });
}

PortalGlobalShortcuts::~PortalGlobalShortcuts()
{
    // NoBlock: the destructor sends Close without waiting for an answer.
    if (!m_session.isEmpty() && m_bus.isConnected()) {
        m_bus.call(QDBusMessage::createMethodCall(portalService, m_session, sessionInterface, QStringLiteral("Close")),
            QDBus::NoBlock);
    }
}

// Tokens run kiv_1, kiv_2 and so on; one open takes two (request and session) and bind one more,
// so no two requests of this object share a handle.
QString PortalGlobalShortcuts::nextToken() { return QStringLiteral("kiv_%1").arg(++m_tokens); }

void PortalGlobalShortcuts::open()
{
    // A second open while a session is being made or is already bound is ignored; every other
    // state starts afresh.
    if (m_state == State::opening || m_state == State::bound)
        return;
    if (!m_bus.isConnected()) {
        lose(State::failed, QStringLiteral("no session bus"));
        return;
    }
    // Stopping the timer keeps a queued reopen from counting as one more attempt while this one
    // runs.
    m_reopen->stop();
    setState(State::opening);
    const QString requestToken = nextToken();
    const QString sessionToken = nextToken();
    m_request.send(shortcutsInterface, QStringLiteral("CreateSession"), {},
        {{QStringLiteral("session_handle_token"), sessionToken}}, requestToken,
        [this](const PortalRequest::Answer& answer) { onAnswer(Step::createSession, answer); });
}

void PortalGlobalShortcuts::bind()
{
    // A single shortcut under shortcutId; the empty string is the third argument of BindShortcuts.
    const QList<PortalShortcutEntry> shortcuts{{shortcutId, {{QStringLiteral("description"), shortcutDescription}}}};
    m_request.send(shortcutsInterface, QStringLiteral("BindShortcuts"),
        {QVariant::fromValue(QDBusObjectPath(m_session)), QVariant::fromValue(shortcuts), QString()}, {}, nextToken(),
        [this](const PortalRequest::Answer& answer) { onAnswer(Step::bindShortcuts, answer); });
}

void PortalGlobalShortcuts::onAnswer(Step step, const PortalRequest::Answer& answer)
{
    // callFailed means the call itself failed, 1 is the user declining in the desktop's dialog,
    // and every other non-zero response is a failure; only 0 goes on.
    if (answer.response == PortalRequest::callFailed) {
        lose(State::failed, step == Step::createSession
                ? QStringLiteral("the portal did not create a session: ") + answer.error
                : QStringLiteral("the portal did not bind the dictation shortcut: ") + answer.error);
        return;
    }
    if (answer.response == 1) {
        lose(State::refused, QStringLiteral("the dictation shortcut was declined in the desktop's dialog"));
        return;
    }
    if (answer.response != 0) {
        lose(State::failed, step == Step::createSession ? QStringLiteral("the portal could not create a session")
                                                        : QStringLiteral("the portal could not bind the dictation shortcut"));
        return;
    }
    if (step == Step::createSession) {
        // The handle may come as an object path or as a string; a missing one gives an empty path
        // and fails.
        m_session = pathArgument(answer.results.value(QStringLiteral("session_handle")));
        if (m_session.isEmpty()) {
            lose(State::failed, QStringLiteral("the portal named no session"));
            return;
        }
        // Closed is followed before binding, so a session closed while the bind dialog is up still
        // ends in lose.
        m_bus.connect(portalService, m_session, sessionInterface, QStringLiteral("Closed"), this,
            SLOT(onSessionClosed(QDBusMessage)));
        bind();
        return;
    }
    setTrigger(triggerIn(answer.results.value(QStringLiteral("shortcuts"))).value_or(QString()));
    Log::line(QStringLiteral("[KIV] dictation key through the shortcuts portal: ")
        + (m_trigger.isEmpty() ? QStringLiteral("no trigger assigned yet") : Log::escaped(m_trigger)));
    // The count resets only after a binding, so a portal that keeps leaving before binding is
    // retried at most maxReopenings times in a row.
    m_reopenings = 0;
    setState(State::bound);
}

void PortalGlobalShortcuts::onActivated(const QDBusMessage& message)
{
    const QList<QVariant> arguments = message.arguments();
    // Presses count only while bound; releases below are not gated on the state, and press(false)
    // does nothing unless the key is held.
    if (m_state != State::bound || arguments.size() < 2 || pathArgument(arguments.at(0)) != m_session
        || arguments.at(1).toString() != shortcutId)
        return;
    press(true);
}

void PortalGlobalShortcuts::onDeactivated(const QDBusMessage& message)
{
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2 || pathArgument(arguments.at(0)) != m_session || arguments.at(1).toString() != shortcutId)
        return;
    press(false);
}

void PortalGlobalShortcuts::onShortcutsChanged(const QDBusMessage& message)
{
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2 || pathArgument(arguments.at(0)) != m_session)
        return;
    // A change list that does not hold our shortcut leaves the trigger as it was.
    if (const std::optional<QString> trigger = triggerIn(arguments.at(1))) {
        setTrigger(*trigger);
        Log::line(QStringLiteral("[KIV] the desktop changed the dictation key: ")
            + (trigger->isEmpty() ? QStringLiteral("none") : Log::escaped(*trigger)));
    }
}

void PortalGlobalShortcuts::onSessionClosed(const QDBusMessage& message)
{
    if (message.path() != m_session)
        return;
    lose(State::failed, QStringLiteral("the desktop closed the shortcuts session"));
}

void PortalGlobalShortcuts::onPortalOwnerChanged(const QString& newOwner)
{
    // An empty new owner means the service left the bus.
    if (newOwner.isEmpty()) {
        // In the closed state there is no session to lose and nothing to reopen.
        if (m_state == State::closed)
            return;
        lose(State::portalGone, QStringLiteral("the shortcuts portal left the bus"));
        if (m_reopenings < maxReopenings)
            m_reopen->start();
        return;
    }
    // A portal that is back (started by us or by anyone) has forgotten our session.
    if ((m_state == State::portalGone || m_state == State::failed) && m_reopenings < maxReopenings) {
        m_reopen->stop();
        ++m_reopenings;
        setState(State::closed);
        open();
    }
}

// The session is no more: a held key is let go, since its release will never come, and the
// trigger is no longer ours to show.
void PortalGlobalShortcuts::lose(State state, const QString& why)
{
    // Dropping the request keeps an answer that is still coming from binding a session that is
    // gone.
    m_request.drop();
    if (!m_session.isEmpty())
        m_bus.disconnect(portalService, m_session, sessionInterface, QStringLiteral("Closed"), this,
            SLOT(onSessionClosed(QDBusMessage)));
    m_session.clear();
    Log::line(QStringLiteral("[KIV] dictation key unavailable: ") + why);
    // Observers hear the new state before the release event reaches the monitors.
    setState(state);
    press(false);
}

void PortalGlobalShortcuts::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged();
    emit changed();
}

void PortalGlobalShortcuts::setTrigger(const QString& trigger)
{
    if (m_trigger == trigger)
        return;
    m_trigger = trigger;
    emit changed();
}

void PortalGlobalShortcuts::press(bool down)
{
    // Repeated presses or releases are ignored, so monitors get exactly one event per change.
    if (m_held == down)
        return;
    m_held = down;
    KeyEvent event;
    event.type = KeyEvent::Type::flagsChanged;
    event.keyCode = VirtualKey::function;
    event.modifierFlags = down ? ModifierFlag::function : 0;
    // A copy: an observer may add or remove monitors.
    const QList<Monitor> monitors = m_monitors;
    for (const Monitor& monitor : monitors) {
        if (monitor.mask & flagsChangedMask)
            monitor.observer(event);
    }
}

KeyEvents::Handle PortalGlobalShortcuts::addMonitor(unsigned mask, std::function<void(const KeyEvent&)> observer)
{
    // Handles only grow from m_nextHandle, so a removed handle is never handed out again.
    const Handle handle = m_nextHandle++;
    m_monitors.append({handle, mask, std::move(observer)});
    return handle;
}

void PortalGlobalShortcuts::removeMonitor(Handle handle)
{
    m_monitors.removeIf([handle](const Monitor& monitor) { return monitor.handle == handle; });
}

KeyEvents::Handle PortalGlobalShortcuts::addHotkeyTap(quint16, quint64, std::function<bool(const KeyEvent&)>)
{
    // No tap is registered: 0 is returned and the observer is dropped.
    return 0;
}

// Only the function flag, and only while the shortcut is held.
quint64 PortalGlobalShortcuts::currentModifierFlags() { return m_held ? ModifierFlag::function : 0; }

// Watching only; a split keyboard sends typing to its own route.
void PortalGlobalShortcuts::postPaste()
{
    // std::exchange makes the explanation appear once per object, however many pastes are asked
    // for.
    if (!std::exchange(m_postExplained, true))
        Log::line(QStringLiteral("[KIV] the shortcuts portal cannot type keys"));
}

// Deletes are answered like pastes, sharing the same one-time log line.
void PortalGlobalShortcuts::postDelete(int) { postPaste(); }
