/*
 * Reads the platform login-item status and, in setEnabled, registers or unregisters the app only
 * when that status differs from what is asked.
 */
#include "system/LoginItemService.h"

LoginItemStatus LoginItemService::status() { return LoginItems::shared().status(); }

void LoginItemService::setEnabled(bool enabled)
{
    LoginItems& items = LoginItems::shared();
    const LoginItemStatus current = items.status();
    if (enabled) {
        if (current != LoginItemStatus::enabled)
            items.registerApp();
    } else if (current != LoginItemStatus::notRegistered) {
        items.unregisterApp();
    }
}
