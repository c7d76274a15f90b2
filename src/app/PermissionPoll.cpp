/*
 * Polls accessibility trust and microphone denial on a repeating MainQueue task and acts only when
 * a value changes from the last one seen. primeFromCurrent sets the first values, so the state
 * found at launch raises nothing. Each check posts permissionsDidChange for any change and then
 * handles accessibility changes. A loss sends a warning; a gain runs onAccessibilityRegained and
 * then sends either a restored notice or a ready notice that goes out at most once.
 */
#include "app/PermissionPoll.h"

#include "app/AppNotifications.h"
#include "app/KeyRouteGuidance.h"
#include "app/MenuBarStatus.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "platform/AudioDevices.h"
#include "platform/FocusedElement.h"
#include "platform/KeyEvents.h"

PermissionPoll::PermissionPoll(FocusedElement& accessibility, AudioDevices& audio, AppNotifications& notifications,
    UserDefaults& defaults, MainQueue& queue)
    : m_accessibility(accessibility)
    , m_audio(audio)
    , m_notifications(notifications)
    , m_defaults(defaults)
    , m_queue(queue)
{
}

PermissionPoll::~PermissionPoll() { stop(); }

void PermissionPoll::primeFromCurrent()
{
    m_lastTrusted = m_accessibility.isTrusted();
    // Having trust at launch counts as having held it, so a later return reads as restored rather
    // than ready.
    m_hasHeld = m_lastTrusted;
    m_lastMicDenied = microphoneDenied(m_audio.microphoneAuthorization());
}

void PermissionPoll::scheduleAccessibilityCheck(double seconds)
{
    // Each call replaces any pending check, so only one chain of checks runs at a time.
    stop();
    m_task = m_queue.schedule(seconds, [this, seconds] {
        // The task clears its own token and schedules the next check itself, so the poll repeats
        // every interval until stop cancels it.
        m_task = 0;
        checkAccessibilityStatus();
        scheduleAccessibilityCheck(seconds);
    });
}

void PermissionPoll::stop()
{
    m_queue.cancel(m_task);
    m_task = 0;
}

void PermissionPoll::checkAccessibilityStatus()
{
    const bool trusted = m_accessibility.isTrusted();
    const bool micDenied = microphoneDenied(m_audio.microphoneAuthorization());
    const bool wasTrusted = std::exchange(m_lastTrusted, trusted);
    const bool wasMicDenied = std::exchange(m_lastMicDenied, micDenied);
    // Nothing is posted when neither value moved. A change in the microphone alone posts here and
    // returns at the next test.
    if (trusted == wasTrusted && micDenied == wasMicDenied)
        return;
    NotificationCenter::defaultCenter().post(NotificationName::permissionsDidChange);
    if (trusted == wasTrusted)
        return;
    if (!trusted) {
        m_notifications.sendSystemNotification(QStringLiteral("Kiv needs Accessibility access"),
            KeyRouteGuidance::accessibilityLostNotice(
                KeyEvents::shared().keyWatch(), KeyRouteGuidance::currentKeyName()));
        return;
    }
    if (onAccessibilityRegained)
        onAccessibilityRegained();
    // The first grant in a run that began without trust gives the ready notice, and only once
    // onboarding has completed; before that, no notice is sent here.
    if (m_hasHeld) {
        m_notifications.sendSystemNotification(
            QStringLiteral("Kiv — Accessibility restored"), QStringLiteral("Kiv sees the field you're typing in again."));
    } else if (m_defaults.boolForKey(QStringLiteral("onboardingCompleted"))) {
        announceReadyOnce();
    }
    m_hasHeld = true;
}

void PermissionPoll::announceReadyOnce()
{
    // The flag lasts for this object's life, so the notice goes out at most once, whichever caller
    // reaches it first.
    if (m_hasAnnouncedReady)
        return;
    m_hasAnnouncedReady = true;
    m_notifications.sendSystemNotification(QStringLiteral("Kiv is ready"),
        KeyRouteGuidance::readyNotice(KeyEvents::shared().keyWatch(), KeyRouteGuidance::currentKeyName()));
}
