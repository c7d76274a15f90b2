#pragma once

#include "platform/Notifications.h"

#include <QList>

// Records every request; install with Notifications::setShared.
class FakeNotifications : public Notifications {
public:
    void add(const NotificationRequest& request) override { posted.append(request); }
    QList<NotificationRequest> posted;
};
