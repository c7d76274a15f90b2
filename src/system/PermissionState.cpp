/*
 * Translates the platform's microphone and notification authorization values into the app's
 * three-way PermissionState, so callers compare against one enum whatever the platform reports.
 */
#include "system/PermissionState.h"

PermissionState permissionState(MicrophoneAuthorization status)
{
    switch (status) {
    case MicrophoneAuthorization::authorized:
        return PermissionState::granted;
    case MicrophoneAuthorization::restricted:
    case MicrophoneAuthorization::denied:
        return PermissionState::denied;
    case MicrophoneAuthorization::notDetermined:
        // notDetermined leaves the switch, so it and any value outside the listed enumerators
        // reach the single fallback return below.
        break;
    }
    return PermissionState::notDetermined;
}

PermissionState permissionState(NotificationAuthorization status)
{
    switch (status) {
    case NotificationAuthorization::authorized:
    case NotificationAuthorization::provisional:
    case NotificationAuthorization::ephemeral:
        return PermissionState::granted;
    case NotificationAuthorization::denied:
        return PermissionState::denied;
    case NotificationAuthorization::notDetermined:
        break;
    }
    return PermissionState::notDetermined;
}
