#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

// System notifications (the desktop's notification server).
struct NotificationRequest {
    QString identifier;
    QString title;
    QString body;
    QString categoryIdentifier;  // empty: no actions
    QVariantMap userInfo;
};

// A button on a notification.
struct NotificationAction {
    QString identifier;
    QString title;
};

// The buttons every notification of one category carries.
struct NotificationCategory {
    QString identifier;
    QList<NotificationAction> actions;
};

// What the user did with a notification: a button, or a click on the notification itself
// (defaultActionIdentifier). Carries the posted request's identifier, category and user info.
struct NotificationResponse {
    static inline const QString defaultActionIdentifier = QStringLiteral("default");

    QString actionIdentifier;
    QString requestIdentifier;
    QString categoryIdentifier;
    QVariantMap userInfo;
};

// Whether notifications may be shown, in the platform's terms. Linux has no per-app permission:
// a server that can show buttons counts as authorised, none (or one without buttons) as denied.
enum class NotificationAuthorization { notDetermined, denied, authorized, provisional, ephemeral };

class Notifications {
public:
    virtual ~Notifications() = default;

    // Posts at once; failures are ignored by design.
    virtual void add(const NotificationRequest& request) = 0;

    // Replaces the whole set of categories; a request names its category by identifier.
    virtual void setCategories(const QList<NotificationCategory>& categories) { (void)categories; }
    // Called on the main thread for each action or click; an empty function drops them.
    virtual void setResponseHandler(std::function<void(const NotificationResponse&)> handler) { (void)handler; }
    // Callable from any thread; never waits on the notification server.
    virtual NotificationAuthorization authorizationStatus() { return NotificationAuthorization::notDetermined; }
    // Whether a notification server is there to show notifications at all, with buttons or without
    // (Linux: it answered its capabilities). Callable from any thread; never waits on the server.
    virtual bool hasServer() { return authorizationStatus() == NotificationAuthorization::authorized; }
    // Called on the main thread when authorizationStatus() or hasServer() may answer differently
    // (a server answered, came or went); an empty function drops it.
    virtual void setAuthorizationChangeHandler(std::function<void()> handler) { (void)handler; }
    // Asks for permission to show notifications; true when granted. May block briefly.
    virtual bool requestAuthorization() { return authorizationStatus() == NotificationAuthorization::authorized; }

    // The implementation chosen at start-up; a null one until then.
    static Notifications& shared();
    static std::shared_ptr<Notifications> setShared(std::shared_ptr<Notifications> implementation);
};

// Used where the session has no notification server: posts nothing, says why once.
class NullNotifications : public Notifications {
public:
    explicit NullNotifications(QString reason = QStringLiteral("no notification service"));
    void add(const NotificationRequest& request) override;
    NotificationAuthorization authorizationStatus() override { return NotificationAuthorization::denied; }

private:
    QString m_reason;
    bool m_logged = false;
};
