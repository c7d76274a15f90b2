#pragma once

#include "platform/LoginItems.h"

#include <optional>

// A scripted login-item record; install with LoginItems::setShared. A set `failure` makes
// register and unregister throw it (and change nothing).
class FakeLoginItems : public LoginItems {
public:
    LoginItemStatus status() override { return current; }
    void registerApp() override
    {
        ++registrations;
        if (failure)
            throw LoginItemError(*failure);
        current = statusAfterRegistering;
    }
    void unregisterApp() override
    {
        ++unregistrations;
        if (failure)
            throw LoginItemError(*failure);
        current = LoginItemStatus::notRegistered;
    }

    LoginItemStatus current = LoginItemStatus::notRegistered;
    // What a registration leaves, e.g. requiresApproval where the desktop asks the user first.
    LoginItemStatus statusAfterRegistering = LoginItemStatus::enabled;
    std::optional<QString> failure;
    int registrations = 0;
    int unregistrations = 0;
};
