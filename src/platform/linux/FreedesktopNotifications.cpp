#include "platform/linux/FreedesktopNotifications.h"

#include "core/Log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

#include <algorithm>
#include <utility>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kDefaultActionKey = QStringLiteral("default");

}  // namespace

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
    // Naming the service makes the bus deliver only the signals of the name's current owner:
    // another program cannot fake a click.
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint)));
    // A restarted server numbers its notifications afresh; the old ids mean nothing any more, and
    // what it can show is asked anew.
    m_watcher = new QDBusServiceWatcher(kService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString&, const QString&, const QString& newOwner) {
            m_open.clear();
            if (!newOwner.isEmpty()) {
                askCapabilities();
                return;
            }
            delete std::exchange(m_capabilitiesCall, nullptr);
            takeCapabilities(std::nullopt);
        });
    // The server that is there now, or one the bus starts on demand.
    askCapabilities();
}

FreedesktopNotifications::~FreedesktopNotifications()
{
    m_bus.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                     SLOT(onActionInvoked(uint, QString)));
    m_bus.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                     SLOT(onNotificationClosed(uint, uint)));
}

QString FreedesktopNotifications::escapeBodyMarkup(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == QLatin1Char('&'))
            out += QLatin1String("&amp;");
        else if (c == QLatin1Char('<'))
            out += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            out += QLatin1String("&gt;");
        else
            out += c;
    }
    return out;
}

void FreedesktopNotifications::setCategories(const QList<NotificationCategory>& categories)
{
    m_categories.clear();
    for (const NotificationCategory& category : categories)
        m_categories.insert(category.identifier, category);
}

void FreedesktopNotifications::setResponseHandler(std::function<void(const NotificationResponse&)> handler)
{
    m_handler = std::move(handler);
}

NotificationAuthorization FreedesktopNotifications::authorizationStatus() { return m_authorization.load(); }

void FreedesktopNotifications::setAuthorizationChangeHandler(std::function<void()> handler)
{
    m_authorizationChanged = std::move(handler);
}

void FreedesktopNotifications::askCapabilities()
{
    // An answer still out came from the server that was there before: it counts no more.
    delete std::exchange(m_capabilitiesCall, nullptr);
    if (!m_bus.isConnected()) {
        takeCapabilities(std::nullopt);
        return;
    }
    const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    m_capabilitiesCall = watcher;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        if (finished != m_capabilitiesCall)
            return;
        m_capabilitiesCall = nullptr;
        finished->deleteLater();
        const QDBusPendingReply<QStringList> reply = *finished;
        takeCapabilities(reply.isError() ? std::nullopt : std::optional(reply.value()));
    });
}

void FreedesktopNotifications::takeCapabilities(const std::optional<QStringList>& capabilities)
{
    m_capabilities = capabilities.value_or(QStringList());
    // Without "actions" the server shows notifications but none of their buttons.
    const NotificationAuthorization authorization = m_capabilities.contains(QStringLiteral("actions"))
        ? NotificationAuthorization::authorized
        : NotificationAuthorization::denied;
    const bool serverChanged = m_hasServer.exchange(capabilities.has_value()) != capabilities.has_value();
    const bool changed = m_authorization.exchange(authorization) != authorization || serverChanged;
    // Without a server the notification still goes out: it may start one, or says why not.
    for (const NotificationRequest& request : std::exchange(m_waiting, {}))
        notify(request, m_capabilities);
    if (changed && m_authorizationChanged)
        m_authorizationChanged();
}

void FreedesktopNotifications::add(const NotificationRequest& request)
{
    if (m_capabilitiesCall) {
        m_waiting << request;
        return;
    }
    notify(request, m_capabilities);
}

void FreedesktopNotifications::notify(const NotificationRequest& request, const QStringList& capabilities)
{
    QStringList actions{kDefaultActionKey, QString()};
    if (const auto category = m_categories.constFind(request.categoryIdentifier); category != m_categories.cend()) {
        for (const NotificationAction& action : category->actions)
            actions << action.identifier << action.title;
    }
    const QString body = capabilities.contains(QStringLiteral("body-markup")) ? escapeBodyMarkup(request.body)
                                                                                 : request.body;
    // A request with the identifier of one still showing replaces it, as a repeated reminder should.
    uint replaces = 0;
    for (auto it = m_open.cbegin(); it != m_open.cend(); ++it)
        if (it->identifier == request.identifier)
            replaces = it.key();
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << QStringLiteral("Kiv") << replaces << QString() << request.title << body << actions << QVariantMap() << int(-1);

    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, request](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusPendingReply<uint> reply = *finished;
        if (reply.isError()) {
            Log::line(QStringLiteral("[KIV] notification %1 not shown: %2").arg(request.identifier, reply.error().message()));
            emit postFinished(request.identifier, false);
            return;
        }
        m_open.removeIf([&](const auto& entry) { return entry.value().identifier == request.identifier; });
        m_open.insert(reply.value(), Posted{request.identifier, request.categoryIdentifier, request.userInfo});
        emit postFinished(request.identifier, true);
    });
}

void FreedesktopNotifications::onActionInvoked(uint id, const QString& actionKey)
{
    const auto posted = m_open.constFind(id);
    if (posted == m_open.cend())
        return;  // another program's notification
    NotificationResponse response;
    if (actionKey == kDefaultActionKey) {
        response.actionIdentifier = NotificationResponse::defaultActionIdentifier;
    } else {
        // Only the buttons this notification was given count.
        const auto category = m_categories.constFind(posted->categoryIdentifier);
        if (category == m_categories.cend())
            return;
        const bool known = std::any_of(category->actions.cbegin(), category->actions.cend(),
                                       [&](const NotificationAction& action) { return action.identifier == actionKey; });
        if (!known)
            return;
        response.actionIdentifier = actionKey;
    }
    response.requestIdentifier = posted->identifier;
    response.categoryIdentifier = posted->categoryIdentifier;
    response.userInfo = posted->userInfo;
    if (m_handler)
        m_handler(response);
}

void FreedesktopNotifications::onNotificationClosed(uint id, uint) { m_open.remove(id); }
