#pragma once

#include "platform/AudioDevices.h"
#include "platform/Notifications.h"

// One permission as the app sees it, whatever the platform calls it.
enum class PermissionState { granted, denied, notDetermined };

// restricted and denied are denied; anything undecided or unknown is notDetermined.
PermissionState permissionState(MicrophoneAuthorization status);
// authorized, provisional and ephemeral are granted.
PermissionState permissionState(NotificationAuthorization status);
