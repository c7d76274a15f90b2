/*
 * Posts the app's notifications through a Notifications center and turns the center's responses
 * back into settings writes and handler calls. registerCategories has to run first: it stores the
 * Handlers, installs handleResponse as the center's response callback and registers the button
 * categories. Questions go through ask, which posts them when questionsReachTheUser allows and
 * otherwise keeps the newest one in m_held. answerHeldQuestion later feeds the chosen button
 * through the same handleResponse path. Confirmations and warnings go straight to the center
 * without a category, and the overlay offer runs one turn later on the MainQueue.
 */
#include "app/AppNotifications.h"

#include "app/KeyRouteGuidance.h"
#include "core/UserDefaults.h"
#include "platform/KeyEvents.h"
#include "platform/Notifications.h"

#include <QUuid>

// These strings go to the notification center as category and action identifiers and come back in
// responses, where handleResponse compares them; renaming one changes which button maps to which
// effect.
const QString AppNotifications::vocabSuggestionCategory = QStringLiteral("KIV_VOCAB_SUGGESTION");
const QString AppNotifications::fillerPromptCategory = QStringLiteral("KIV_FILLER_PROMPT");
const QString AppNotifications::overlayCustomizationCategory = QStringLiteral("KIV_OVERLAY_CUSTOMIZATION");
const QString AppNotifications::vocabAddAction = QStringLiteral("KIV_VOCAB_ADD");
const QString AppNotifications::fillerRemoveAction = QStringLiteral("KIV_FILLER_REMOVE");
const QString AppNotifications::fillerKeepAction = QStringLiteral("KIV_FILLER_KEEP");
const QString AppNotifications::overlayOpenSettingsAction = QStringLiteral("KIV_OVERLAY_OPEN_SETTINGS");

namespace {

// removeFillerWords is written by the filler question and its answers;
// didOfferOverlayCustomization is the once-only mark read and set by
// offerOverlayCustomizationIfNeeded.
const QString removeFillerWordsKey = QStringLiteral("removeFillerWords");
const QString didOfferOverlayCustomizationKey = QStringLiteral("didOfferOverlayCustomization");

// An empty category posts a notification without buttons; userInfo is where the vocabulary
// question stores the words that handleResponse reads back.
NotificationRequest request(const QString& title, const QString& body, const QString& category = {},
    const QVariantMap& userInfo = {})
{
    // A fresh identifier each time, so that no post replaces another.
    return {QUuid::createUuid().toString(QUuid::WithoutBraces), title, body, category, userInfo};
}

}  // namespace

AppNotifications::AppNotifications(Notifications& center, UserDefaults& defaults, MainQueue& queue)
    : m_center(center)
    , m_defaults(defaults)
    , m_queue(queue)
{
}

// The scheduled offer and the response callback both capture this, so both are withdrawn before
// the object goes away.
AppNotifications::~AppNotifications()
{
    m_queue.cancel(m_offerTask);
    m_center.setResponseHandler({});
}

// Built anew on every call; ask also reads it to copy button identifiers and titles into a held
// question, so held buttons match the posted ones.
QList<NotificationCategory> AppNotifications::categories()
{
    return {
        {vocabSuggestionCategory, {{vocabAddAction, QStringLiteral("Add to Vocabulary")}}},
        {fillerPromptCategory,
            {{fillerRemoveAction, QStringLiteral("Remove them")}, {fillerKeepAction, QStringLiteral("Keep them")}}},
        {overlayCustomizationCategory, {{overlayOpenSettingsAction, QStringLiteral("Open Settings")}}},
    };
}

void AppNotifications::registerCategories(Handlers handlers)
{
    m_handlers = std::move(handlers);
    m_center.setResponseHandler([this](const NotificationResponse& response) { handleResponse(response); });
    m_center.setCategories(categories());
}

void AppNotifications::sendSystemNotification(const QString& title, const QString& message)
{
    m_center.add(request(title, message));
}

void AppNotifications::sendVocabSuggestion(const QString& original, const QString& corrected)
{
    m_center.add(request(QStringLiteral("Add “") + corrected + QStringLiteral("” to your vocabulary?"),
        QStringLiteral("You changed “") + original + QStringLiteral("” to “") + corrected
            + QStringLiteral("”. Kiv can prefer it next time."),
        vocabSuggestionCategory,
        {{QStringLiteral("vocabWord"), corrected}, {QStringLiteral("vocabOriginal"), original}}));
}

void AppNotifications::sendFillerSuggestion()
{
    // Stored first: the question is asked only while the setting is absent, and an unanswered
    // question keeps filler words as they were said.
    m_defaults.setBool(removeFillerWordsKey, false);
    ask(QStringLiteral("Remove filler words?"),
        QStringLiteral("Kiv keeps “um” and “uh” as you said them. Want it to take them out instead?"),
        fillerPromptCategory);
}

// With no questionsReachTheUser handler the question is always posted. A held question replaces
// any earlier one, and a category absent from categories() leaves it with no buttons.
void AppNotifications::ask(const QString& title, const QString& body, const QString& category)
{
    if (!m_handlers.questionsReachTheUser || m_handlers.questionsReachTheUser()) {
        m_center.add(request(title, body, category));
        return;
    }
    Question question{category, title, body, {}};
    for (const NotificationCategory& c : categories())
        if (c.identifier == category)
            for (const NotificationAction& a : c.actions)
                question.actions.append({a.identifier, a.title});
    m_held = question;
    if (m_handlers.heldQuestionChanged)
        m_handlers.heldQuestionChanged();
}

void AppNotifications::answerHeldQuestion(const QString& action)
{
    // The question is copied and cleared before handleResponse runs, so a question held again
    // meanwhile survives; an empty action only clears it. The built response carries no userInfo,
    // so a vocabAddAction given here stops at the vocabWord check.
    if (!m_held)
        return;
    const Question question = *m_held;
    m_held.reset();
    if (!action.isEmpty()) {
        NotificationResponse response;
        response.actionIdentifier = action;
        response.categoryIdentifier = question.category;
        handleResponse(response);
    }
    if (m_handlers.heldQuestionChanged)
        m_handlers.heldQuestionChanged();
}

void AppNotifications::offerOverlayCustomizationIfNeeded()
{
    if (m_defaults.boolForKey(didOfferOverlayCustomizationKey))
        return;
    // The mark is set before the deferred check, so a later call returns above even when that
    // check ends up showing nothing.
    m_defaults.setBool(didOfferOverlayCustomizationKey, true);
    m_queue.cancel(m_offerTask);
    // Deferred by a zero delay to a later turn of the main queue, after cancelling any pending
    // offer; the token is cleared when the task runs so no later cancel targets it.
    m_offerTask = m_queue.schedule(0, [this] {
        m_offerTask = 0;
        const NotificationAuthorization status = m_center.authorizationStatus();
        // A held question skips the authorization check; otherwise the offer is dropped unless the
        // center reports authorized, provisional or ephemeral, and the mark set above keeps it
        // from ever being asked again.
        const bool held = m_handlers.questionsReachTheUser && !m_handlers.questionsReachTheUser();
        if (!held && status != NotificationAuthorization::authorized && status != NotificationAuthorization::provisional
            && status != NotificationAuthorization::ephemeral)
            return;
        ask(QStringLiteral("Customize your overlay"),
            QStringLiteral("Sound bars, mode, and context can each be turned on or off in Settings > General."),
            overlayCustomizationCategory);
    });
}

void AppNotifications::sendAccessibilityNeeded()
{
    sendSystemNotification(QStringLiteral("Kiv needs Accessibility access"),
        KeyRouteGuidance::accessibilityNeededNotice(
            KeyEvents::shared().keyWatch(), KeyRouteGuidance::currentKeyName()));
}

void AppNotifications::sendWordLearned(const QString& word)
{
    sendSystemNotification(QStringLiteral("Added “") + word + QStringLiteral("” to your vocabulary"),
        QStringLiteral("Kiv will lean toward that spelling next time."));
}

void AppNotifications::sendLowQualityMicrophone()
{
    sendSystemNotification(QStringLiteral("Low-quality microphone"),
        QStringLiteral("Bluetooth headsets use a 16 kHz mic. This computer's built-in mic gives much better "
                       "dictation accuracy."));
}

// Unknown actions do nothing. A click on the notification body opens settings only for the overlay
// category. For vocabAddAction, a missing or non-string vocabWord ends the handling, while a
// missing vocabOriginal becomes an empty string.
void AppNotifications::handleResponse(const NotificationResponse& response)
{
    const QString& action = response.actionIdentifier;
    if (action == fillerRemoveAction) {
        m_defaults.setBool(removeFillerWordsKey, true);
    } else if (action == fillerKeepAction) {
        m_defaults.setBool(removeFillerWordsKey, false);
    } else if (action == overlayOpenSettingsAction
        || (action == NotificationResponse::defaultActionIdentifier
            && response.categoryIdentifier == overlayCustomizationCategory)) {
        if (m_handlers.showGeneralSettings)
            m_handlers.showGeneralSettings();
    } else if (action == vocabAddAction) {
        const QVariant word = response.userInfo.value(QStringLiteral("vocabWord"));
        if (word.typeId() != QMetaType::QString)
            return;
        const QString original = response.userInfo.value(QStringLiteral("vocabOriginal")).toString();
        if (m_handlers.savePreferredWord)
            m_handlers.savePreferredWord(word.toString(), original);
    }
}
