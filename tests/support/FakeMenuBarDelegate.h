/*
 * Stands in for the menu-bar window's delegate. Every getter returns a public field the test sets
 * beforehand, and each action the window triggers is either counted or appended to a list for the
 * test to check. Answering a held vocabulary suggestion or a held question records the answer and
 * clears what was held, so a later read finds nothing. Dismissing the notification hint switches
 * it off in the same way.
 */
#pragma once

#include "ui/menubar/MenuBarDelegate.h"

#include <QList>
#include <QStringList>

// Records what the menu-bar window asks for; the test sets what it reads.
class FakeMenuBarDelegate : public MenuBarDelegate {
public:
    MenuBarModel::StatusLine status{QStringLiteral("Ready"), MenuBarModel::Status::ok, std::nullopt};
    bool dictating = false;
    bool updater = true;
    bool updaterCanCheck = true;
    QString shortVersion = QStringLiteral("0.1.0");
    QString build = QStringLiteral("7");
    std::optional<QString> hotkey;

    QList<SettingsSection> settingsSections;
    // Each counter has one action method that adds one per call. Nothing here resets them, so a
    // test reads the totals since the fake was made.
    int toggles = 0, settingsOpened = 0, accessibilityPrompts = 0, microphoneRequests = 0, updateChecks = 0;

    MenuBarModel::StatusLine menuBarStatus() const override { return status; }
    bool isDictating() const override { return dictating; }
    void toggleMenuDictation() override { ++toggles; }
    void showSettings() override { ++settingsOpened; }
    // Unlike showSettings, which only counts, every section is kept in call order with repeats,
    // e.g. asking twice for one section leaves two entries.
    void showSettingsAt(SettingsSection section) override { settingsSections.append(section); }
    void promptAccessibility() override { ++accessibilityPrompts; }
    void requestMicrophoneAccess() override { ++microphoneRequests; }
    bool hasUpdater() const override { return updater; }
    bool canCheckForUpdates() const override { return updaterCanCheck; }
    void checkForUpdates() override { ++updateChecks; }
    QString versionShort() const override { return shortVersion; }
    QString versionBuild() const override { return build; }
    std::optional<QString> customHotkeyDisplay() const override { return hotkey; }
    bool showsNotificationHint() const override { return notificationHint; }
    bool notificationServerShowsNoButtons() const override { return serverShowsNoButtons; }
    void dismissNotificationHint() override { notificationHint = false; }
    std::optional<std::pair<QString, QString>> heldVocabularySuggestion() const override { return suggestion; }
    // The answer is stored before the suggestion is dropped, whether add is true or false.
    // Afterwards heldVocabularySuggestion() returns nullopt until the test sets a new one.
    void answerVocabularySuggestion(bool add) override
    {
        answers.append(add);
        suggestion.reset();
    }

    std::optional<AppNotifications::Question> heldQuestion() const override { return question; }
    // Same pattern as the suggestion: the action string is appended and the held question cleared,
    // so a window that answers twice records the second answer with nothing held.
    void answerHeldQuestion(const QString& action) override
    {
        questionAnswers.append(action);
        question.reset();
    }

    std::optional<AppNotifications::Question> question;
    QStringList questionAnswers;
    bool notificationHint = false;
    bool serverShowsNoButtons = false;
    std::optional<std::pair<QString, QString>> suggestion;
    QList<bool> answers;
};
