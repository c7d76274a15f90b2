/*
 * Reads the user's rephrasing personalization from the user defaults and, while none is set, posts
 * a reminder notification at most once per nudgeInterval, keeping the time of the last one in the
 * defaults.
 */
#include "app/RephrasePersonalization.h"

#include "core/ReferenceClock.h"
#include "core/UserDefaults.h"
#include "platform/Notifications.h"

namespace {
const QString kLastNudgeKey = QStringLiteral("rephraseNudgeLastDate");
}

// The stored text with its surrounding whitespace removed. An absent setting gives an empty
// string, so one holding only spaces counts as unset.
QString RephrasePersonalization::promptExtension()
{
    return UserDefaults::standard()
        .stringForKey(QStringLiteral("rephrasePromptExtension"))
        .value_or(QString())
        .trimmed();
}

void RephrasePersonalization::considerNudge()
{
    if (!promptExtension().isEmpty())
        return;
    UserDefaults& defaults = UserDefaults::standard();
    const double now = ReferenceClock::now();
    const double last = defaults.doubleForKey(kLastNudgeKey);
    // A stored 0 counts as never nudged, so the first call posts. Otherwise a nudge waits until
    // nudgeInterval has passed since the last one, in the units ReferenceClock gives.
    if (last != 0.0 && now - last < nudgeInterval)
        return;
    // The time is stored before the post, so the interval counts from this attempt whatever the
    // notification does.
    defaults.setDouble(kLastNudgeKey, now);
    NotificationRequest request;
    request.identifier = QStringLiteral("rephrase-personalize");
    request.title = QStringLiteral("Make Kiv sound like you");
    request.body = QStringLiteral(
        "Tell Kiv how you'd like your messages written — add a personal touch in Settings → Transcription → "
        "Personalize rephrasing.");
    Notifications::shared().add(request);
}
