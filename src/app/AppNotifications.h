#pragma once

#include "core/MainQueue.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <utility>

class Notifications;
class UserDefaults;
struct NotificationCategory;
struct NotificationResponse;

// The app's system notifications: the questions with buttons, the confirmations and the warnings,
// and what a button or a click on one does.
class AppNotifications {
public:
    static const QString vocabSuggestionCategory, fillerPromptCategory, overlayCustomizationCategory;
    static const QString vocabAddAction, fillerRemoveAction, fillerKeepAction, overlayOpenSettingsAction;

    struct Handlers {
        std::function<void()> showGeneralSettings;
        std::function<void(const QString& word, const QString& original)> savePreferredWord;
        // False where no notification server would show a question: it is held for Kiv's own
        // window instead (none: always shown).
        std::function<bool()> questionsReachTheUser;
        // The held question came or went.
        std::function<void()> heldQuestionChanged;
    };

    // A question with buttons that no notification would have shown; the newest one waits.
    struct Question {
        QString category;
        QString title;
        QString body;
        QList<std::pair<QString, QString>> actions;  // identifier, button title
        friend bool operator==(const Question&, const Question&) = default;
    };

    AppNotifications(Notifications& center, UserDefaults& defaults, MainQueue& queue = MainQueue::shared());
    ~AppNotifications();
    AppNotifications(const AppNotifications&) = delete;
    AppNotifications& operator=(const AppNotifications&) = delete;

    static QList<NotificationCategory> categories();

    // Registers the three categories as the whole set and takes the responses.
    void registerCategories(Handlers handlers);
    void sendSystemNotification(const QString& title, const QString& message);
    void sendVocabSuggestion(const QString& original, const QString& corrected);
    void sendFillerSuggestion();
    // At most once ever, even when notifications cannot be shown.
    void offerOverlayCustomizationIfNeeded();
    // At launch when accessibility is off: nothing the keys do can work yet.
    void sendAccessibilityNeeded();
    void sendWordLearned(const QString& word);
    void sendLowQualityMicrophone();

    void handleResponse(const NotificationResponse& response);

    std::optional<Question> heldQuestion() const { return m_held; }
    // A button of the held question, as the notification's would; an empty action sets it aside.
    void answerHeldQuestion(const QString& action);

private:
    Notifications& m_center;
    UserDefaults& m_defaults;
    MainQueue& m_queue;
    Handlers m_handlers;
    MainQueue::Token m_offerTask = 0;
    std::optional<Question> m_held;

    // Posts a question, or holds it where nothing would show it.
    void ask(const QString& title, const QString& body, const QString& category);
};
