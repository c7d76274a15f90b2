#pragma once

#include "platform/Notifications.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>

class QDBusServiceWatcher;

// Notifications through the desktop's notification server (org.freedesktop.Notifications on the
// session bus). Categories are kept here and become the buttons of each notification; a click on
// the notification itself is its "default" action. The server's own notification ids are mapped
// back to the request's identifier, category and user info for the response handler; a request
// whose identifier is still showing replaces that notification.
//
// add() runs on the main thread and never blocks; a server that is missing or answers with an
// error costs one log line per notification and nothing else.
class FreedesktopNotifications : public QObject, public Notifications {
    Q_OBJECT
public:
    explicit FreedesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~FreedesktopNotifications() override;

    void add(const NotificationRequest& request) override;
    void setCategories(const QList<NotificationCategory>& categories) override;
    void setResponseHandler(std::function<void(const NotificationResponse&)> handler) override;
    // Authorised when a server is there and can show buttons ("actions" among its capabilities).
    NotificationAuthorization authorizationStatus() override;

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

    QDBusConnection m_bus;
    QDBusServiceWatcher* m_watcher = nullptr;
    QHash<QString, NotificationCategory> m_categories;
    QHash<uint, Posted> m_open;
    std::function<void(const NotificationResponse&)> m_handler;
};
