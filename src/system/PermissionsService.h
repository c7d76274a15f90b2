#pragma once

#include "system/PermissionState.h"

#include <QObject>
#include <functional>
#include <qcoro/qcorotask.h>

// The process-wide record of the three permissions Kiv needs: accessibility (reading the focused
// field, synthetic keys), the microphone and notifications. It only queries and asks; it stores
// nothing. Main thread only; the asynchronous operations resume there.
class PermissionsService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool accessibility READ accessibility WRITE setAccessibility NOTIFY accessibilityChanged)
    Q_PROPERTY(PermissionState microphone READ microphone WRITE setMicrophone NOTIFY microphoneChanged)
    Q_PROPERTY(PermissionState notifications READ notifications WRITE setNotifications NOTIFY notificationsChanged)

public:
    // How accessibility trust is read, and what the user's Grant does. Turning accessibility on
    // turns it on for the whole desktop, so nothing but Grant calls the prompt.
    struct AccessibilityProbe {
        std::function<bool()> isTrusted;
        std::function<void()> prompt;
    };
    // Installed once at start-up, before the first use of shared(); without one, not trusted.
    // Returns the probe it replaces.
    static AccessibilityProbe setAccessibilityProbe(AccessibilityProbe probe);
    // The current trust, without a prompt.
    static bool isAccessibilityTrusted();
    // The user pressed Grant: asks the desktop for trust (the probe's prompt); the answer comes
    // with the next refresh().
    static void requestAccessibility();

    // The instance, created on first use.
    static PermissionsService& shared();
    // Reads the accessibility trust now; the other two stay undecided until refresh().
    explicit PermissionsService(QObject* parent = nullptr);

    bool accessibility() const { return m_accessibility; }
    PermissionState microphone() const { return m_microphone; }
    PermissionState notifications() const { return m_notifications; }
    // Each notifies only when the value changes.
    void setAccessibility(bool value);
    void setMicrophone(PermissionState value);
    void setNotifications(PermissionState value);

    // Re-reads all three.
    QCoro::Task<> refresh();
    // Asks for the microphone, or opens the desktop's microphone settings when the question was
    // already answered.
    QCoro::Task<> requestMicrophone();
    // At launch: microphone, then notifications, each only when undecided. Accessibility is only
    // read: the notification and the status window ask for it, and Grant turns it on.
    QCoro::Task<> requestMissingOnBoot();

    // The notification permission as it is now.
    static QCoro::Task<PermissionState> notificationState();

signals:
    void accessibilityChanged(bool accessibility);
    void microphoneChanged(PermissionState microphone);
    void notificationsChanged(PermissionState notifications);

private:
    static QCoro::Task<MicrophoneAuthorization> microphoneStatus();

    bool m_accessibility = false;
    PermissionState m_microphone = PermissionState::notDetermined;
    PermissionState m_notifications = PermissionState::notDetermined;
};
