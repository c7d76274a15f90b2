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
        current = LoginItemStatus::enabled;
    }
    void unregisterApp() override
    {
        ++unregistrations;
        if (failure)
            throw LoginItemError(*failure);
        current = LoginItemStatus::notRegistered;
    }

    LoginItemStatus current = LoginItemStatus::notRegistered;
    std::optional<QString> failure;
    int registrations = 0;
    int unregistrations = 0;
};
