/*
 * Keeps the app's view of the accessibility, microphone and notification permissions and asks the
 * platform for them. Accessibility is read synchronously through an installable probe held in a
 * function-local static. Microphone and notification status come from blocking platform calls run
 * on the QtConcurrent thread pool and awaited by coroutines. The setters emit only on change, so
 * refresh() can rewrite all three without spurious signals. The awaits in refresh(),
 * requestMicrophone() and requestMissingOnBoot() pass through guarded(this, …).
 */
#include "system/PermissionsService.h"

#include "core/Lifetime.h"
#include "platform/SystemSettings.h"

#include <QtConcurrent>
#include <qcoro/qcorofuture.h>
#include <utility>

namespace {

// Constructed on first call; a default-constructed probe has empty functions, which
// isAccessibilityTrusted() reads as not trusted and requestAccessibility() treats as nothing to
// do.
PermissionsService::AccessibilityProbe& accessibilityProbe()
{
    static PermissionsService::AccessibilityProbe probe;
    return probe;
}

}  // namespace

PermissionsService::AccessibilityProbe PermissionsService::setAccessibilityProbe(AccessibilityProbe probe)
{
    // std::exchange stores the new probe and hands back the previous one, so a caller can put it
    // back later.
    return std::exchange(accessibilityProbe(), std::move(probe));
}

bool PermissionsService::isAccessibilityTrusted()
{
    const auto& probe = accessibilityProbe();
    // An empty isTrusted counts as untrusted instead of being called, which would throw
    // std::bad_function_call.
    return probe.isTrusted && probe.isTrusted();
}

void PermissionsService::requestAccessibility()
{
    if (accessibilityProbe().prompt)
        accessibilityProbe().prompt();
}

PermissionsService& PermissionsService::shared()
{
    // Heap-allocated and never deleted, so the instance is never destroyed during static teardown.
    static auto* instance = new PermissionsService;
    return *instance;
}

PermissionsService::PermissionsService(QObject* parent)
    : QObject(parent)
    , m_accessibility(isAccessibilityTrusted())
{
}

void PermissionsService::setAccessibility(bool value)
{
    if (m_accessibility == value)
        return;
    m_accessibility = value;
    emit accessibilityChanged(value);
}

void PermissionsService::setMicrophone(PermissionState value)
{
    if (m_microphone == value)
        return;
    m_microphone = value;
    emit microphoneChanged(value);
}

void PermissionsService::setNotifications(PermissionState value)
{
    if (m_notifications == value)
        return;
    m_notifications = value;
    emit notificationsChanged(value);
}

// The sound server and the notification server may take a moment to answer: ask them off the
// main thread. The accessibility probe stays on the main thread, as the accessibility library is
// not thread-safe.
QCoro::Task<MicrophoneAuthorization> PermissionsService::microphoneStatus()
{
    auto devices = AudioDevices::shared();
    // Lambdas are named before co_await: g++ 12 destroys a capturing one inside it twice.
    auto read = [devices] { return devices->microphoneAuthorization(); };
    // The query runs on a pool thread; co_await suspends this coroutine until the QFuture finishes
    // and yields its value.
    co_return co_await QtConcurrent::run(read);
}

QCoro::Task<PermissionState> PermissionsService::notificationState()
{
    // The singleton's address is taken so the lambda captures a pointer, not a copy of the object.
    Notifications* center = &Notifications::shared();
    auto read = [center] { return center->authorizationStatus(); };
    const auto status = co_await QtConcurrent::run(read);
    co_return permissionState(status);
}

QCoro::Task<> PermissionsService::refresh()
{
    // Accessibility is read first on the main thread; microphone and then notifications are
    // awaited one after the other, so each property is updated as soon as its own answer arrives.
    setAccessibility(isAccessibilityTrusted());
    const MicrophoneAuthorization microphone = co_await guarded(this, microphoneStatus());
    setMicrophone(permissionState(microphone));
    const PermissionState notifications = co_await guarded(this, notificationState());
    setNotifications(notifications);
}

QCoro::Task<> PermissionsService::requestMicrophone()
{
    const MicrophoneAuthorization status = co_await guarded(this, microphoneStatus());
    // Any answer already given (granted, denied or restricted) sends the user to the microphone
    // settings instead of asking, and the state is re-read through refresh().
    if (status != MicrophoneAuthorization::notDetermined) {
        SystemSettings::shared().open(SettingsPane::microphone);
        co_await guarded(this, refresh());
        co_return;
    }
    auto devices = AudioDevices::shared();
    auto ask = [devices] { devices->requestMicrophoneAccess(); };
    // The request's own result is not used; the status is read again afterwards to learn the
    // answer.
    co_await guarded(this, QtConcurrent::run(ask));
    const MicrophoneAuthorization answer = co_await guarded(this, microphoneStatus());
    setMicrophone(permissionState(answer));
}

QCoro::Task<> PermissionsService::requestMissingOnBoot()
{
    co_await guarded(this, refresh());
    // m_microphone was just set by refresh(), so requestMicrophone() here takes its asking branch
    // unless the status changed in between.
    if (m_microphone == PermissionState::notDetermined)
        co_await guarded(this, requestMicrophone());
    if (m_notifications == PermissionState::notDetermined) {
        // Asked the same way as the microphone: request on a pool thread, then read the answer
        // back through notificationState().
        Notifications* center = &Notifications::shared();
        auto ask = [center] { center->requestAuthorization(); };
        co_await guarded(this, QtConcurrent::run(ask));
        const PermissionState notifications = co_await guarded(this, notificationState());
        setNotifications(notifications);
    }
}
