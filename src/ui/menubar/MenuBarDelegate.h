#pragma once

#include "app/AppNotifications.h"
#include "ui/menubar/MenuBarModel.h"

#include <QObject>
#include <optional>
#include <utility>

// What the menu-bar window reads from and asks of the application.
class MenuBarDelegate : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual MenuBarModel::StatusLine menuBarStatus() const = 0;
    virtual bool isDictating() const = 0;
    virtual void toggleMenuDictation() = 0;
    // Opens the settings window at the section last chosen.
    virtual void showSettings() = 0;
    // Opens the settings window at that page.
    virtual void showSettingsAt(SettingsSection section)
    {
        (void)section;
        showSettings();
    }
    // Asks the desktop to turn accessibility on (shows its prompt where it has one).
    virtual void promptAccessibility() = 0;
    // Asks for microphone access; the answer comes back through a permissions change.
    virtual void requestMicrophoneAccess() = 0;
    // Whether the application has an updater at all; a distribution package is updated by its
    // package manager, so by default there is none and no control for it is shown.
    virtual bool hasUpdater() const { return false; }
    // False where the updater cannot check now.
    virtual bool canCheckForUpdates() const = 0;
    virtual void checkForUpdates() = 0;
    virtual QString versionShort() const = 0;
    virtual QString versionBuild() const = 0;
    // A custom activation hotkey's display text, none for the default key.
    virtual std::optional<QString> customHotkeyDisplay() const = 0;
    // No notification server here shows buttons: a line saying Kiv asks here instead, until dismissed.
    virtual bool showsNotificationHint() const { return false; }
    // Why: a server is there but shows no buttons (false: none at all).
    virtual bool notificationServerShowsNoButtons() const { return false; }
    virtual void dismissNotificationHint() {}
    // A word Kiv would have offered in a notification: the original and the corrected spelling.
    virtual std::optional<std::pair<QString, QString>> heldVocabularySuggestion() const { return std::nullopt; }
    virtual void answerVocabularySuggestion(bool add) { (void)add; }
    // Another question a notification would have asked, with its buttons.
    virtual std::optional<AppNotifications::Question> heldQuestion() const { return std::nullopt; }
    // A button's action identifier; empty: not now.
    virtual void answerHeldQuestion(const QString& action) { (void)action; }

signals:
    // Observable state the window shows changed (dictation, speech service).
    void changed();
};
