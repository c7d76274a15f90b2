/*
 * Posts a notification pointing the user to the rephrasing settings, only while no personalization
 * text is stored and at most once per nudgeInterval. The time of the last post is kept in the user
 * defaults.
 */
#include "vocabulary/RephrasePersonalization.h"

#include "core/ReferenceClock.h"
#include "core/UserDefaults.h"
#include "platform/Notifications.h"

// The nudge is the session's: it posts through the platform's notifications, which the
// vocabulary below the platform cannot reach.

namespace {
const QString kLastNudgeKey = QStringLiteral("rephraseNudgeLastDate");
}

void RephrasePersonalization::considerNudge()
{
    // Any stored extension ends the nudging for good, until it is emptied again.
    if (!promptExtension().isEmpty())
        return;
    UserDefaults& defaults = UserDefaults::standard();
    const double now = ReferenceClock::now();
    const double last = defaults.doubleForKey(kLastNudgeKey);
    // A stored time of 0 counts as no nudge yet. A later call within nudgeInterval of the stored
    // time does nothing.
    if (last != 0.0 && now - last < nudgeInterval)
        return;
    // Saved before the request goes out, so the next interval starts from now.
    defaults.setDouble(kLastNudgeKey, now);
    NotificationRequest request;
    request.identifier = QStringLiteral("rephrase-personalize");
    request.title = QStringLiteral("Make Kiv sound like you");
    request.body = QStringLiteral(
        "Tell Kiv how you'd like your messages written — add a personal touch in Settings → Transcription → "
        "Personalize rephrasing.");
    Notifications::shared().add(request);
}
