#include "platform/linux/PortalRemoteDesktop.h"

#include "core/Log.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QSaveFile>
#include <QTimer>

namespace {
const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString remoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString clipboard = QStringLiteral("org.freedesktop.portal.Clipboard");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

QVariant unwrap(QVariant value)
{
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

constexpr int shiftLeft = 0xffe1;
constexpr uint responseSuccess = 0;
constexpr uint responseCancelled = 1;
}  // namespace

PortalRemoteDesktop::PortalRemoteDesktop(QDBusConnection bus, QString tokenFile, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_tokenFile(std::move(tokenFile))
    , m_request(m_bus)
{
    m_watcher = new QDBusServiceWatcher(service, m_bus, QDBusServiceWatcher::WatchForUnregistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, &PortalRemoteDesktop::onPortalGone);
}

PortalRemoteDesktop::~PortalRemoteDesktop()
{
    close();
}

namespace {
QDBusMessage propertyQuestion(const QString& name)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path,
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << remoteDesktop << name;
    return call;
}

QVariant propertyIn(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QVariant();
    return unwrap(reply.arguments().constFirst());
}
}  // namespace

QDBusMessage PortalRemoteDesktop::keyboardQuestion() { return propertyQuestion(QStringLiteral("AvailableDeviceTypes")); }

bool PortalRemoteDesktop::keyboardOfferedIn(const QDBusMessage& reply)
{
    const QVariant types = propertyIn(reply);
    return types.isValid() && (types.toUInt() & keyboardDevice) != 0;
}

bool PortalRemoteDesktop::offersKeyboard(QDBusConnection bus, uint* version, int timeoutMs)
{
    if (!bus.isConnected())
        return false;
    const QDBusMessage types = bus.call(keyboardQuestion(), QDBus::Block, timeoutMs);
    if (!propertyIn(types).isValid())
        return false;
    if (version)
        *version = propertyIn(bus.call(propertyQuestion(QStringLiteral("version")), QDBus::Block, timeoutMs)).toUInt();
    return keyboardOfferedIn(types);
}

QString PortalRemoteDesktop::nextToken()
{
    return QStringLiteral("kiv%1_%2").arg(QCoreApplication::applicationPid()).arg(++m_tokenCounter);
}

void PortalRemoteDesktop::request(const QString& method, QList<QVariant> arguments, QVariantMap options,
    Response then)
{
    // The call may wait for the user's consent.
    m_request.send(remoteDesktop, method, std::move(arguments), std::move(options), nextToken(),
        [method, then = std::move(then)](const PortalRequest::Answer& answer) {
            if (answer.response == PortalRequest::callFailed)
                Log::line(QStringLiteral("[KIV] remote-desktop portal: %1 failed: %2").arg(method, answer.error));
            then(answer.response, answer.results);
        },
        5 * 60 * 1000);
}

void PortalRemoteDesktop::start()
{
    if (m_state == State::starting || m_state == State::started)
        return;
    ++m_generation;
    m_session = QDBusObjectPath();
    m_clipboardEnabled = false;
    setState(State::starting);
    // The interface version decides the options; asked without waiting, since a portal that
    // does not answer must not hold the main thread (start() also runs at a paste).
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    call << remoteDesktop << QStringLiteral("version");
    const int generation = m_generation;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, 10000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (generation != m_generation)
            return;
        const QDBusMessage reply = w->reply();
        if (reply.type() == QDBusMessage::ErrorMessage
            && (w->error().type() == QDBusError::NoReply || w->error().type() == QDBusError::Timeout))
            return fail(QStringLiteral("the portal did not answer"));
        m_version = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
            ? unwrap(reply.arguments().constFirst()).toUInt()
            : 0;
        createSession();
    });
}

void PortalRemoteDesktop::createSession()
{
    QVariantMap options;
    options.insert(QStringLiteral("session_handle_token"), nextToken());
    request(QStringLiteral("CreateSession"), {}, options, [this](uint response, const QVariantMap& results) {
        if (response != responseSuccess)
            return fail(QStringLiteral("the portal did not create a session"));
        const QVariant handle = unwrap(results.value(QStringLiteral("session_handle")));
        m_session = QDBusObjectPath(handle.canConvert<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path()
                                                                          : handle.toString());
        if (m_session.path().isEmpty())
            return fail(QStringLiteral("the portal named no session"));
        m_bus.connect(service, m_session.path(), sessionInterface, QStringLiteral("Closed"), this,
            SLOT(onSessionClosed()));
        selectDevices();
    });
}

void PortalRemoteDesktop::selectDevices()
{
    QVariantMap options;
    options.insert(QStringLiteral("types"), keyboardDevice);
    // Persisted sessions came with version 2; an older portal would refuse the unknown options.
    if (m_version >= 2) {
        options.insert(QStringLiteral("persist_mode"), persistUntilRevoked);
        const QString token = restoreToken();
        if (!token.isEmpty())
            options.insert(QStringLiteral("restore_token"), token);
    }
    request(QStringLiteral("SelectDevices"), {QVariant::fromValue(m_session)}, options,
        [this](uint response, const QVariantMap&) {
            if (response == responseCancelled)
                return fail(QStringLiteral("the keyboard was not granted"), State::refused);
            if (response != responseSuccess)
                return fail(QStringLiteral("the portal did not select the keyboard"));
            requestClipboard();
            startSession();
        });
}

void PortalRemoteDesktop::requestClipboard()
{
    if (!m_wantsClipboard)
        return;
    // Fire and forget before Start: a portal without the clipboard answers with an error, and
    // the session then simply starts without it.
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, clipboard, QStringLiteral("RequestClipboard"));
    call << QVariant::fromValue(m_session) << QVariantMap();
    m_bus.asyncCall(call);
}

void PortalRemoteDesktop::startSession()
{
    request(QStringLiteral("Start"), {QVariant::fromValue(m_session), QString()}, {},
        [this](uint response, const QVariantMap& results) {
            if (response == responseCancelled)
                return fail(QStringLiteral("the user did not allow Kiv to type"), State::refused);
            if (response != responseSuccess)
                return fail(QStringLiteral("the portal did not start the session"));
            const uint devices = unwrap(results.value(QStringLiteral("devices"))).toUInt();
            if (!(devices & keyboardDevice))
                return fail(QStringLiteral("the keyboard was not granted"), State::refused);
            m_clipboardEnabled = unwrap(results.value(QStringLiteral("clipboard_enabled"))).toBool();
            const QString token = unwrap(results.value(QStringLiteral("restore_token"))).toString();
            if (!token.isEmpty())
                keepRestoreToken(token);
            Log::line(QStringLiteral("[KIV] remote-desktop portal: typing through session %1%2")
                          .arg(m_session.path(), m_clipboardEnabled ? QStringLiteral(" (with the clipboard)") : QString()));
            setState(State::started);
            // Mutter adds the session's keyboard to the seat at its first key, and the focused
            // application binds it only then: the keys of a first paste would reach nobody.
            // A Shift tap now, long before the first dictation, types nothing anywhere.
            notifyKeysym(shiftLeft, true);
            notifyKeysym(shiftLeft, false);
        });
}

void PortalRemoteDesktop::fail(const QString& why, State state)
{
    Log::line(QStringLiteral("[KIV] remote-desktop portal: %1").arg(why));
    close();
    setState(state);
}

void PortalRemoteDesktop::close()
{
    ++m_generation;
    m_request.drop();
    if (m_session.path().isEmpty())
        return;
    m_bus.disconnect(service, m_session.path(), sessionInterface, QStringLiteral("Closed"), this,
        SLOT(onSessionClosed()));
    QDBusMessage call = QDBusMessage::createMethodCall(service, m_session.path(), sessionInterface, QStringLiteral("Close"));
    m_bus.asyncCall(call);
    m_session = QDBusObjectPath();
    m_clipboardEnabled = false;
    if (m_state == State::started || m_state == State::starting)
        setState(State::closed);
}

void PortalRemoteDesktop::onSessionClosed()
{
    // A session we gave up on may still announce its end.
    if (m_state != State::started && m_state != State::starting)
        return;
    Log::line(QStringLiteral("[KIV] remote-desktop portal: the session was closed"));
    ++m_generation;
    m_request.drop();
    m_bus.disconnect(service, m_session.path(), sessionInterface, QStringLiteral("Closed"), this,
        SLOT(onSessionClosed()));
    m_session = QDBusObjectPath();
    m_clipboardEnabled = false;
    setState(State::closed);
}

void PortalRemoteDesktop::onPortalGone()
{
    if (m_state != State::started && m_state != State::starting)
        return;
    Log::line(QStringLiteral("[KIV] remote-desktop portal: the portal went away"));
    ++m_generation;
    m_request.drop();
    m_session = QDBusObjectPath();
    m_clipboardEnabled = false;
    setState(State::closed);
}

bool PortalRemoteDesktop::notifyKeysym(
    int keysym, bool pressed, std::function<bool()> stillWanted, std::function<void()> passedOnLate)
{
    if (m_state != State::started)
        return false;
    m_keys.append({keysym, pressed, std::move(stillWanted), std::move(passedOnLate)});
    if (!m_keyInFlight)
        sendNextKey();
    return true;
}

// The front end handles each call in a thread of its own, so calls sent together can reach the
// compositor in another order (Control released before V was pressed, a key left held down).
// Each key goes once the portal has answered the one before, which it does after passing it on.
// A portal that does not answer holds each key no longer than the key time-out.
void PortalRemoteDesktop::sendNextKey()
{
    for (;;) {
        if (m_keys.isEmpty() || m_state != State::started) {
            const bool allSent = m_keys.isEmpty() && m_state == State::started && !m_keyRefused;
            m_keys.clear();
            m_keyInFlight = false;
            m_keyRefused = false;
            settleKeyWaiters(allSent);
            return;
        }
        if (!m_keys.constFirst().stillWanted || m_keys.constFirst().stillWanted())
            break;
        dropPresses();
        m_keyRefused = true;
    }
    const Key key = m_keys.takeFirst();
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, remoteDesktop, QStringLiteral("NotifyKeyboardKeysym"));
    call << QVariant::fromValue(m_session) << QVariantMap() << key.keysym << uint(key.pressed ? 1 : 0);
    m_keyInFlight = true;
    const int generation = m_generation;
    // The key counts as refused at its time-out, but the call stays open a while longer: a portal
    // that answers later has passed the key on then, which its caller may need to know.
    auto* watcher = new QDBusPendingCallWatcher(
        m_bus.asyncCall(call, int((m_keyTimeout + lateAnswerWatch).count())), this);
    auto settled = std::make_shared<bool>(false);
    const auto next = [this, generation, settled](const QString& problem) {
        if (std::exchange(*settled, true) || generation != m_generation)
            return;
        if (!problem.isEmpty()) {
            Log::line(problem);
            dropPresses();
            m_keyRefused = true;
        }
        sendNextKey();
    };
    const QString unanswered
        = QStringLiteral("[KIV-KEYS] remote-desktop portal did not answer a key within %1 ms").arg(m_keyTimeout.count());
    QTimer::singleShot(m_keyTimeout, watcher, [next, unanswered] { next(unanswered); });
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [next, settled, unanswered, passedOnLate = key.passedOnLate](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            if (*settled) {
                if (!w->isError() && passedOnLate)
                    passedOnLate();
                return;
            }
            if (!w->isError()) {
                next({});
                return;
            }
            const QDBusError::ErrorType type = w->error().type();
            next(type == QDBusError::NoReply || type == QDBusError::Timeout
                     ? unanswered
                     : QStringLiteral("[KIV-KEYS] remote-desktop portal refused a key: %1").arg(w->error().message()));
        });
}

// The presses still waiting would type a half shortcut; the releases of keys pressed before must
// go, or a modifier stays down for whatever the user types next. A key never pressed is not
// released either: to a portal that does not answer, each is one more time-out.
void PortalRemoteDesktop::dropPresses()
{
    QList<int> dropped;
    QList<Key> kept;
    for (Key& key : m_keys) {
        if (key.pressed)
            dropped.append(key.keysym);
        else if (!dropped.removeOne(key.keysym))
            kept.append(std::move(key));
    }
    m_keys = std::move(kept);
}

void PortalRemoteDesktop::whenKeysSent(std::function<void(bool allSent)> done)
{
    if (!keysPending()) {
        done(m_state == State::started);
        return;
    }
    m_keyWaiters.append(std::move(done));
}

void PortalRemoteDesktop::settleKeyWaiters(bool allSent)
{
    const QList<std::function<void(bool)>> waiters = std::exchange(m_keyWaiters, {});
    for (const auto& done : waiters)
        done(allSent);
}

void PortalRemoteDesktop::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    if (state != State::started) {
        m_keys.clear();
        m_keyInFlight = false;
        m_keyRefused = false;
    }
    emit stateChanged(state);
    if (state != State::started)
        settleKeyWaiters(false);
}

QString PortalRemoteDesktop::restoreToken() const
{
    if (m_tokenFile.isEmpty())
        return {};
    QFile file(m_tokenFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(256)).trimmed();
}

void PortalRemoteDesktop::keepRestoreToken(const QString& token)
{
    if (m_tokenFile.isEmpty())
        return;
    QDir().mkpath(QFileInfo(m_tokenFile).absolutePath());
    // Written whole or not at all: the token kept before stays until the new one is complete.
    QSaveFile file(m_tokenFile);
    // The token lets anyone holding it type into the session without asking: only ours to read.
    bool kept = file.open(QIODevice::WriteOnly);
    if (kept) {
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // A full disk can take part of the bytes without an error: only a file that holds all of
        // them replaces the old one.
        const QByteArray bytes = token.toUtf8();
        kept = file.write(bytes) == bytes.size() && file.flush() && file.size() == bytes.size() && file.commit();
    }
    if (!kept)
        Log::line(QStringLiteral("[KIV] remote-desktop portal: could not keep the restore token in %1 (%2); "
                                 "the next start asks for consent again")
                      .arg(m_tokenFile, file.errorString()));
}

