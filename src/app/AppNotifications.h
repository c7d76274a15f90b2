#pragma once

#include "core/MainQueue.h"

#include <QList>
#include <QString>
#include <functional>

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

private:
    Notifications& m_center;
    UserDefaults& m_defaults;
    MainQueue& m_queue;
    Handlers m_handlers;
    MainQueue::Token m_offerTask = 0;
};
