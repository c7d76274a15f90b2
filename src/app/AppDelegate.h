#pragma once

#include "app/AppNotifications.h"

#include "app/DictationCommand.h"
#include "app/MenuBarStatus.h"
#include "system/SoundCue.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class AppNotifications;
class AppShell;
class AudioDevices;
class CoordinatorControl;
class FocusedElement;
class KeyEvents;
class MainQueue;
class ModeKeyTap;
class Notifications;
class OverlayPanel;
class OverlayPresenter;
class PermissionPoll;
class PushToTalk;
class UserDefaults;
class VoiceSessionCoordinator;
enum class SettingsSection;

// The root of the running application: starts everything in order, connects the dictation keys,
// the session and the card, opens the windows, posts the system notifications and watches the
// permissions. Lives for the whole process; main thread only.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // What the delegate stands on. Empty fields get the process's own (processEnvironment()).
    struct Environment {
        UserDefaults* defaults = nullptr;
        MainQueue* queue = nullptr;
        KeyEvents* keys = nullptr;
        FocusedElement* accessibility = nullptr;
        AudioDevices* audio = nullptr;
        Notifications* notifications = nullptr;
        AppShell* shell = nullptr;
        std::function<std::unique_ptr<VoiceSessionCoordinator>()> makeCoordinator;
        std::function<void()> migrateOverlayComponents;
        std::function<void()> migrateRetiredModel;
        // True when the application is being replaced by a moved copy: launch stops.
        std::function<bool()> moveToApplicationsIfNeeded;
        // The platform's own speech analyzer exists here, and its assets are fetched at launch.
        std::function<bool()> analyzerAvailable;
        std::function<void()> ensureAnalyzerAsset;
        // Brings the model store up and hands it reloadTranscriptionModelAndWait().
        std::function<void(std::function<QCoro::Task<bool>()>)> touchModelStore;
        std::function<void(SoundCue)> playCue;
        std::function<void()> requestMissingOnBoot;
        std::function<void()> preloadCleanup;
        std::function<bool()> selectedModelInstalled;
        // The resolved "appearance": light, dark, or the desktop's scheme for "auto".
        std::function<bool()> appearanceIsDark;
    };

    // Set in the environment by the test harness that loads Kiv's code without running it.
    static constexpr const char* testHostVariable = "KIV_TEST_HOST";

    explicit AppDelegate(Environment environment, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The one delegate of the process, from the start of launch; views reach it through this.
    static AppDelegate* shared();
    static bool isRunningUnitTests();
    // The facilities of this process, installed by main before the delegate is made.
    static Environment processEnvironment(Environment overrides);

    // --- Start-up and shutdown ---
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    bool hasLaunched() const { return m_launched; }

    // --- Windows, Dock and appearance ---
    void applyDockVisibility();
    void applyAppearance();
    QCoro::Task<bool> reloadTranscriptionModelAndWait();
    void showWarmUpWindowIfNeeded();
    void showOnboarding();
    void finishOnboarding();
    void showSettings(std::optional<SettingsSection> section = std::nullopt);
    // A later start of Kiv asked this one to come forward.
    void bringForward();
    // No Dock on Linux: the choice is kept for what a regular application would show.
    bool isRegularApplication() const { return m_regular; }

    // --- Card and dictation ---
    void closeOverlayAndDim();
    // Dismisses what the card shows, as Escape does; false when the card was not up.
    bool dismissOverlayViaEscape();
    void toggleMenuDictation();
    // `kiv --toggle`, `--start` or `--stop`, sent by a later start through the single-instance socket.
    // A stop is answered once its dictation has ended, with what became of the text; a round that
    // has not ended within stopAnswerLimit seconds is answered with words true whatever comes.
    static constexpr double stopAnswerLimit = 8.0;
    void performDictationCommand(DictationCommand command, std::function<void(const DictationCommandAnswer&)> reply);
    bool isDictating() const;

    // --- Notifications, permissions and status ---
    void sendSystemNotification(const QString& title, const QString& message);
    void checkAccessibilityStatus();
    MenuBarStatusLine menuBarStatus() const;
    void performMenuBarRemedy(MenuBarRemedy remedy);
    // No notification server here shows buttons (followed as servers come and go): the menu-bar
    // window says that Kiv's questions show there instead, until the user dismisses it.
    bool showsNotificationHint() const;
    // Why: a server is there but shows no buttons (false: none is there at all).
    bool notificationServerShowsNoButtons() const;
    void dismissNotificationHint();
    // A vocabulary suggestion no notification could carry, kept for the menu-bar window.
    struct HeldSuggestion {
        QString original;
        QString corrected;
    };
    std::optional<HeldSuggestion> heldVocabularySuggestion() const { return m_heldSuggestion; }
    // The user's answer to it: add the word, or not.
    void answerVocabularySuggestion(bool add);
    // Any other question with buttons no notification could carry (filler words, the card's
    // options), kept for the menu-bar window; answered with a button's action, or empty for none.
    std::optional<AppNotifications::Question> heldQuestion() const;
    void answerHeldQuestion(const QString& action);

    VoiceSessionCoordinator& voiceCoordinator() { return *m_coordinator; }
    OverlayPresenter* overlay() const { return m_presenter.get(); }
    PushToTalk* pushToTalk() const { return m_pushToTalk.get(); }
    PermissionPoll* permissionPoll() const { return m_poll.get(); }
    ModeKeyTap& modeKeyTap() { return *m_modeKeyTap; }
    bool hasTray() const { return m_hasTray; }

signals:
    // The state the menu-bar window shows changed (dictation, speech engine, permissions).
    void statusChanged();

private:
    void answerStopWhenEnded(std::function<void(const DictationCommandAnswer&)> reply, double deadline, int round);
    void registerNotificationCategories();
    void setupOverlayWindow();
    void startTasks();
    void suggestVocabulary(const QString& original, const QString& corrected);
    bool notificationsReachTheUser();
    // Notes whether notifications can carry Kiv's questions (the window holds them when not), and
    // whether a server is there at all.
    void noteNotificationServer();

    Environment m_env;
    std::unique_ptr<ModeKeyTap> m_modeKeyTap;
    std::unique_ptr<VoiceSessionCoordinator> m_coordinator;
    std::unique_ptr<CoordinatorControl> m_control;
    std::unique_ptr<AppNotifications> m_notifications;
    std::unique_ptr<OverlayPanel> m_panel;
    std::unique_ptr<OverlayPresenter> m_presenter;
    std::unique_ptr<PushToTalk> m_pushToTalk;
    std::unique_ptr<PermissionPoll> m_poll;
    bool m_launched = false;
    bool m_terminated = false;
    bool m_regular = false;
    bool m_hasTray = false;
    bool m_notificationsMissing = false;
    bool m_notificationServer = false;  // as last noted, with buttons or without
    std::optional<HeldSuggestion> m_heldSuggestion;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
