#pragma once

#include <QString>
#include <QVariantMap>
#include <memory>

// System notifications (the desktop's notification server).
struct NotificationRequest {
    QString identifier;
    QString title;
    QString body;
    QString categoryIdentifier;  // empty: no actions
    QVariantMap userInfo;
};

class Notifications {
public:
    virtual ~Notifications() = default;

    // Posts at once; failures are ignored by design.
    virtual void add(const NotificationRequest& request) = 0;

    // The implementation chosen at start-up; a null one until then.
    static Notifications& shared();
    static void setShared(std::shared_ptr<Notifications> implementation);
};

// Used where the session has no notification server: posts nothing, says why once.
class NullNotifications : public Notifications {
public:
    explicit NullNotifications(QString reason = QStringLiteral("no notification service"));
    void add(const NotificationRequest& request) override;

private:
    QString m_reason;
    bool m_logged = false;
};
