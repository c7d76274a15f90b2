#pragma once

#include "app/AppShell.h"
#include "ui/menubar/MenuBarDelegate.h"
#include "ui/menubar/MenuBarWindow.h"
#include "ui/settings/SettingsSections.h"
#include "ui/settings/SettingsView.h"
#include "ui/shell/WindowHosts.h"

#include <QIcon>
#include <QObject>
#include <QPointer>

class AppDelegate;
class QAction;
class QMenu;
class QSystemTrayIcon;
class UserDefaults;

// The menu-bar window's view of the running application.
class AppMenuBarDelegate : public MenuBarDelegate {
    Q_OBJECT
public:
    explicit AppMenuBarDelegate(AppDelegate& app, QObject* parent = nullptr);

    MenuBarModel::StatusLine menuBarStatus() const override;
    bool isDictating() const override;
    void toggleMenuDictation() override;
    void showSettings() override;
    void showSettingsAt(SettingsSection section) override;
    void promptAccessibility() override;
    void requestMicrophoneAccess() override;
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}
    QString versionShort() const override;
    QString versionBuild() const override;
    std::optional<QString> customHotkeyDisplay() const override;
    bool showsNotificationHint() const override;
    bool notificationServerShowsNoButtons() const override;
    void dismissNotificationHint() override;
    std::optional<std::pair<QString, QString>> heldVocabularySuggestion() const override;
    void answerVocabularySuggestion(bool add) override;
    std::optional<AppNotifications::Question> heldQuestion() const override;
    void answerHeldQuestion(const QString& action) override;
    // The build's number, set when it is configured (the commit count).
    static QString buildNumber();
    static QString versionString();

private:
    AppDelegate& m_app;
};

// Kiv's tray icon, drawn from its own mark at the sizes trays ask for.
QIcon kivStatusIcon(bool dark);

// The Qt windows, the card and the tray of the running application.
class DesktopShell : public QObject, public AppShell {
    Q_OBJECT
public:
    explicit DesktopShell(UserDefaults& defaults, QObject* parent = nullptr);
    ~DesktopShell() override;

    // The delegate exists after the shell; the tray and the menu-bar window need it.
    void attach(AppDelegate& app);

    std::unique_ptr<OverlayPanel> createOverlay(VoiceSessionCoordinator& coordinator,
        std::function<void()> onEscape) override;
    void applyAppearance(bool dark) override;
    void showWarmUpWindow() override;
    void showOnboardingWindow(std::function<void()> onFinish, std::function<void()> onClosed) override;
    void closeOnboardingWindow() override;
    bool hasOnboardingWindow() const override { return !m_onboarding.isNull(); }
    void showSettingsWindow(std::function<void()> onClosed) override;
    bool settingsWindowIsOpen() const override;
    bool raiseOpenWindow() override;
    bool installStatusItem() override;
    void showMenuBarWindow() override;

    QSystemTrayIcon* trayIcon() const { return m_tray; }
    MenuBarWindow* menuBarWindow() const { return m_menuBarWindow; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void bringUp(QWidget* window);
    // What the settings pages call in the application.
    SettingsActions settingsActions();
    void updateTrayMenu();

    UserDefaults& m_defaults;
    AppDelegate* m_app = nullptr;
    AppMenuBarDelegate* m_menuDelegate = nullptr;
    bool m_dark = true;
    QPointer<WarmUpWindow> m_warmUp;
    QPointer<OnboardingHostWindow> m_onboarding;
    QPointer<SettingsWindow> m_settings;
    std::function<void()> m_settingsClosed;
    QPointer<MenuBarWindow> m_menuBarWindow;
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_trayMenu = nullptr;
    QAction* m_dictateAction = nullptr;
};
