#pragma once

#include "platform/Notifications.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <atomic>
#include <optional>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

// Notifications through the desktop's notification server (org.freedesktop.Notifications on the
// session bus). Categories are kept here and become the buttons of each notification; a click on
// the notification itself is its "default" action. The server's own notification ids are mapped
// back to the request's identifier, category and user info for the response handler; a request
// whose identifier is still showing replaces that notification.
//
// The server's capabilities are asked once when it is there (at construction, and again each time
// its name changes owner), without waiting, and kept: they decide the authorisation and whether a
// body is markup. add() runs on the main thread and never blocks (a request posted while the
// capabilities are asked goes out with their answer); a server that is missing or answers with an
// error costs one log line per notification and nothing else.
class FreedesktopNotifications : public QObject, public Notifications {
    Q_OBJECT
public:
    explicit FreedesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~FreedesktopNotifications() override;

    void add(const NotificationRequest& request) override;
    void setCategories(const QList<NotificationCategory>& categories) override;
    void setResponseHandler(std::function<void(const NotificationResponse&)> handler) override;
    // Authorised when a server is there and can show buttons ("actions" among its capabilities);
    // not determined while its capabilities are asked.
    NotificationAuthorization authorizationStatus() override;
    // A server answered its capabilities (buttons or not); false while none is there or it is asked.
    bool hasServer() override { return m_hasServer.load(); }
    void setAuthorizationChangeHandler(std::function<void()> handler) override;

    // Body text for a server that reads markup: &, < and > become entities, so that a dictated
    // word or a field's text is shown as written.
    static QString escapeBodyMarkup(const QString& text);
    // Notifications posted and not closed yet.
    int openNotificationCount() const { return int(m_open.size()); }

signals:
    // After the server accepted or refused a notification; for observers that need to know.
    void postFinished(const QString& identifier, bool accepted);

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    struct Posted {
        QString identifier;
        QString categoryIdentifier;
        QVariantMap userInfo;
    };
    void notify(const NotificationRequest& request, const QStringList& capabilities);
    void askCapabilities();
    // What the server there answered; nothing for no server (gone, or answering with an error).
    void takeCapabilities(const std::optional<QStringList>& capabilities);

    QDBusConnection m_bus;
    std::atomic<NotificationAuthorization> m_authorization{NotificationAuthorization::notDetermined};
    std::atomic<bool> m_hasServer{false};
    QStringList m_capabilities;                          // the current server's; empty without one
    QDBusPendingCallWatcher* m_capabilitiesCall = nullptr;  // the question out now
    QList<NotificationRequest> m_waiting;                // posted while the question is out
    std::function<void()> m_authorizationChanged;
    QDBusServiceWatcher* m_watcher = nullptr;
    QHash<QString, NotificationCategory> m_categories;
    QHash<uint, Posted> m_open;
    std::function<void(const NotificationResponse&)> m_handler;
};
