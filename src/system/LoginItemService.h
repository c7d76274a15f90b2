#pragma once

#include "platform/LoginItems.h"

// Starting Kiv at login, through the platform's login-item record. The settings window and the
// onboarding switch it; they read status() themselves.
namespace LoginItemService {

LoginItemStatus status();
// Makes starting at login match `enabled`, calling the platform only when the status differs.
// Throws the platform's LoginItemError unchanged; nothing is retried.
void setEnabled(bool enabled);

}  // namespace LoginItemService
