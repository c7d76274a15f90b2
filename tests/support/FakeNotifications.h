/*
 * Replaces the notification service in tests. Posted requests and category lists land in public
 * fields, and the handlers the code registers are stored so the test can fire them; respond()
 * calls the response handler only if one is set. Authorization starts undetermined, and the first
 * requestAuthorization() settles it to answerToRequest.
 */
#pragma once

#include "platform/Notifications.h"

#include <QList>
#include <atomic>

// Records every request; install with Notifications::setShared. `respond` plays the user.
class FakeNotifications : public Notifications {
public:
    void add(const NotificationRequest& request) override { posted.append(request); }
    void setCategories(const QList<NotificationCategory>& list) override { categories = list; }
    void setResponseHandler(std::function<void(const NotificationResponse&)> handler) override
    {
        responseHandler = std::move(handler);
    }
    NotificationAuthorization authorizationStatus() override
    {
        ++statusQueries;
        return authorization;
    }
    // A server counts as present when authorized, or when serverWithoutButtons stands for a denied
    // one that still exists.
    bool hasServer() override { return serverWithoutButtons || authorization == NotificationAuthorization::authorized; }
    void setAuthorizationChangeHandler(std::function<void()> handler) override
    {
        authorizationChanged = std::move(handler);
    }
    bool requestAuthorization() override
    {
        ++authorizationRequests;
        // Only an undetermined status changes, e.g. a denied status stays denied and the call
        // returns false. Every call is counted, including those that change nothing.
        if (authorization == NotificationAuthorization::notDetermined)
            authorization = answerToRequest;
        return authorization == NotificationAuthorization::authorized;
    }

    void respond(const NotificationResponse& response)
    {
        if (responseHandler)
            responseHandler(response);
    }

    QList<NotificationRequest> posted;
    QList<NotificationCategory> categories;
    std::function<void(const NotificationResponse&)> responseHandler;
    std::function<void()> authorizationChanged;
    NotificationAuthorization authorization = NotificationAuthorization::notDetermined;
    NotificationAuthorization answerToRequest = NotificationAuthorization::authorized;
    // A server that shows notifications but no buttons: denied, and still there.
    bool serverWithoutButtons = false;
    // Atomic so increments and reads from different threads don't race.
    std::atomic<int> statusQueries = 0;
    std::atomic<int> authorizationRequests = 0;
};
