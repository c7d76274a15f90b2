/*
 * Connects the application delegate to the desktop UI. AppMenuBarDelegate translates AppDelegate's
 * status and actions into what the menu-bar window expects, and kivStatusIcon draws the tray icon.
 * DesktopShell creates and holds the tray icon and its menu, the menu-bar window, the overlay
 * card, and the warm-up, onboarding and settings windows. attach must come first: the tray menu
 * and the menu-bar window do nothing until it has set the app and the delegate. Windows are
 * created on first request and brought to the front on later requests. AppDelegate's statusChanged
 * keeps the tray menu's dictation entry current and hides the menu-bar window once a dictation is
 * being transcribed.
 */
#include "ui/shell/DesktopShell.h"

#include "app/AppDelegate.h"
#include "app/VoiceSessionCoordinator.h"
#include "core/MainQueue.h"
#include "core/UserDefaults.h"
#include "platform/AudioDevices.h"
#include "platform/FocusedElement.h"
#include "platform/KeyEvents.h"
#include "system/ActivationHotkey.h"
#include "ui/menubar/MenuBarWindow.h"
#include "ui/overlay/OverlayWindow.h"
#include "ui/overlay/OverlayWindowPanel.h"
#include "ui/settings/SettingsSections.h"
#include "ui/settings/SettingsView.h"
#include "ui/shell/WindowHosts.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/Painting.h"
#include "ui/theme/ThemeManager.h"

#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

// ---------------------------------------------------------------- menu-bar delegate

AppMenuBarDelegate::AppMenuBarDelegate(AppDelegate& app, QObject* parent)
    : MenuBarDelegate(parent)
    , m_app(app)
{
    // Forwards the app's status signal as changed, so the menu-bar window refreshes whenever the
    // app's status does.
    connect(&m_app, &AppDelegate::statusChanged, this, &MenuBarDelegate::changed);
}

MenuBarModel::StatusLine AppMenuBarDelegate::menuBarStatus() const
{
    const MenuBarStatusLine line = m_app.menuBarStatus();
    MenuBarModel::StatusLine shown;
    shown.label = line.label;
    // The mapping has three outcomes: any status other than ok or warning is shown as an error.
    shown.status = line.status == MenuBarStatus::ok ? MenuBarModel::Status::ok
        : line.status == MenuBarStatus::warning     ? MenuBarModel::Status::warning
                                                    : MenuBarModel::Status::error;
    // A remedy is filled in only when the app offers one, and each app remedy maps to the
    // same-named kind.
    if (line.remedy) {
        MenuBarModel::Remedy remedy;
        switch (*line.remedy) {
        case MenuBarRemedy::accessibility:
            remedy.kind = MenuBarModel::Remedy::Kind::accessibility;
            break;
        case MenuBarRemedy::microphone:
            remedy.kind = MenuBarModel::Remedy::Kind::microphone;
            break;
        case MenuBarRemedy::kivSettings:
            remedy.kind = MenuBarModel::Remedy::Kind::kivSettings;
            break;
        case MenuBarRemedy::allowTyping:
            remedy.kind = MenuBarModel::Remedy::Kind::allowTyping;
            break;
        }
        shown.remedy = remedy;
    }
    return shown;
}

bool AppMenuBarDelegate::isDictating() const { return m_app.isDictating(); }

void AppMenuBarDelegate::toggleMenuDictation() { m_app.toggleMenuDictation(); }

void AppMenuBarDelegate::showSettings() { m_app.showSettings(); }

void AppMenuBarDelegate::showSettingsAt(SettingsSection section) { m_app.showSettings(section); }

void AppMenuBarDelegate::promptAccessibility()
{
    // One click asks for accessibility trust and for typing permission together.
    FocusedElement::shared().requestTrust();
    // Where typing waits on the desktop's consent, that dialog is part of the same permission.
    KeyEvents::shared().askToType();
}

void AppMenuBarDelegate::requestMicrophoneAccess()
{
    // The answer shows at the next permission poll; asking must not hold up the window.
    MainQueue::shared().schedule(0, [] {
        if (auto audio = AudioDevices::shared())
            audio->requestMicrophoneAccess();
    });
}

QString AppMenuBarDelegate::versionShort() const { return versionString(); }

// Static, so that settingsActions can read the version and build numbers without a delegate
// instance.
QString AppMenuBarDelegate::versionString() { return QStringLiteral(KIV_VERSION); }

QString AppMenuBarDelegate::versionBuild() const { return buildNumber(); }

QString AppMenuBarDelegate::buildNumber() { return QStringLiteral(KIV_BUILD); }

std::optional<QString> AppMenuBarDelegate::customHotkeyDisplay() const
{
    // Returns no text when no custom hotkey is set.
    const std::optional<ActivationHotkey> hotkey = ActivationHotkey::current();
    if (!hotkey)
        return std::nullopt;
    return hotkey->displayString();
}

bool AppMenuBarDelegate::showsNotificationHint() const { return m_app.showsNotificationHint(); }

bool AppMenuBarDelegate::notificationServerShowsNoButtons() const { return m_app.notificationServerShowsNoButtons(); }

void AppMenuBarDelegate::dismissNotificationHint() { m_app.dismissNotificationHint(); }

std::optional<std::pair<QString, QString>> AppMenuBarDelegate::heldVocabularySuggestion() const
{
    const auto held = m_app.heldVocabularySuggestion();
    if (!held)
        return std::nullopt;
    // Flattens the held suggestion into an (original, corrected) pair.
    return std::pair{held->original, held->corrected};
}

void AppMenuBarDelegate::answerVocabularySuggestion(bool add) { m_app.answerVocabularySuggestion(add); }

std::optional<AppNotifications::Question> AppMenuBarDelegate::heldQuestion() const { return m_app.heldQuestion(); }

void AppMenuBarDelegate::answerHeldQuestion(const QString& action) { m_app.answerHeldQuestion(action); }

// ---------------------------------------------------------------- tray icon

QIcon kivStatusIcon(bool dark)
{
    // The logo without its shadow: a tray draws on its own background at a few pixels.
    QIcon icon;
    // Reads the currently selected theme on each call, so redrawing the icon in applyAppearance
    // also follows theme changes.
    const Theme theme = Theme::theme(ThemeManager::shared().selected());
    // Several pixel sizes let the tray choose the nearest one instead of scaling a single image.
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // Leaves a 1 px margin on each side: a 16 px image gets a 14 px square at (1, 1).
        const double side = size - 2.0;
        const QRectF square(1, 1, side, side);
        const KivMarkGeometry g = kivMarkGeometry(side);
        const QPainterPath body = Painting::continuousRoundedRect(square, g.cornerRadius);
        p.fillPath(body, Painting::brandGradient(square, theme, dark));
        // The stroke is at least 1.2 px wide, so the mark stays visible at the smallest sizes.
        QPen pen(Qt::white, std::max(1.2, g.strokeWidth), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(kShape(side).translated(square.topLeft()));
        // The painter is ended before the image is turned into a pixmap.
        p.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

// ---------------------------------------------------------------- shell

namespace {
// The card and its window, owned together.
class OwnedOverlayPanel : public OverlayPanel {
public:
    // m_panel is built from *m_window, which works because m_window is declared first. Destruction
    // runs in reverse, so the panel goes before the window it refers to.
    explicit OwnedOverlayPanel(std::unique_ptr<OverlayWindow> window)
        : m_window(std::move(window))
        , m_panel(*m_window)
    {
    }
    void show() override { m_panel.show(); }
    void hide() override { m_panel.hide(); }
    void hideImmediately() override { m_panel.hideImmediately(); }
    bool isVisible() const override { return m_panel.isVisible(); }
    void makeKeyForInteraction() override { m_panel.makeKeyForInteraction(); }

private:
    std::unique_ptr<OverlayWindow> m_window;
    OverlayWindowPanel m_panel;
};
}  // namespace

DesktopShell::DesktopShell(UserDefaults& defaults, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
{
}

DesktopShell::~DesktopShell()
{
    // Deletes the tray, its menu and the windows, which were created here without a Qt parent. The
    // menu delegate is parented to the shell and goes with it.
    delete m_tray;
    delete m_trayMenu;
    delete m_menuBarWindow;
    delete m_warmUp;
    delete m_onboarding;
    delete m_settings;
}

void DesktopShell::attach(AppDelegate& app)
{
    m_app = &app;
    // The delegate is parented to the shell, and its existence is what allows showMenuBarWindow to
    // open the window.
    m_menuDelegate = new AppMenuBarDelegate(app, this);
    // Updates the tray menu's dictation entry on each status change.
    connect(&app, &AppDelegate::statusChanged, this, &DesktopShell::updateTrayMenu);
    connect(&app, &AppDelegate::statusChanged, this, [this] {
        // The window holds the keyboard while it is up: once a dictation is being recognised it
        // goes, so that the paste reaches the field the dictation was meant for.
        if (m_menuBarWindow && m_menuBarWindow->isVisible()
            && m_app->voiceCoordinator().state().kind == VoiceSession::State::transcribing)
            m_menuBarWindow->hide();
    });
}

std::unique_ptr<OverlayPanel> DesktopShell::createOverlay(VoiceSessionCoordinator& coordinator,
    std::function<void()> onEscape)
{
    // The window is wired to the coordinator and the escape handler, then handed to a panel that
    // owns it. The caller owns the returned panel.
    auto window = std::make_unique<OverlayWindow>();
    window->setCoordinator(&coordinator);
    window->onEscape = std::move(onEscape);
    return std::make_unique<OwnedOverlayPanel>(std::move(window));
}

void DesktopShell::applyAppearance(bool dark)
{
    m_dark = dark;
    if (m_settings)
        m_settings->view()->setDark(dark);
    // Goes through the guarded pointers, so windows that are already gone are skipped.
    for (HostWindow* window : {static_cast<HostWindow*>(m_warmUp.data()), static_cast<HostWindow*>(m_onboarding.data())})
        if (window)
            window->setDark(dark);
    if (m_tray)
        m_tray->setIcon(kivStatusIcon(dark));
}

void DesktopShell::bringUp(QWidget* window)
{
    window->show();
    window->raise();
    window->activateWindow();
}

void DesktopShell::showWarmUpWindow()
{
    // Reuses the open warm-up window instead of creating a second one.
    if (m_warmUp) {
        bringUp(m_warmUp);
        return;
    }
    auto* window = new WarmUpWindow;
    window->setDark(m_dark);
    // The content's callbacks capture a guarded pointer and do nothing once the window is
    // destroyed.
    QPointer<WarmUpWindow> guard = window;
    window->setContent(OnboardingContent::shared().warmUp(
        [guard] {
            if (guard)
                guard->closeQuietly();
        },
        [guard](int height) {
            if (guard)
                guard->requestHeight(height);
        },
        m_dark));
    m_warmUp = window;
    centreOnScreen(window);
    bringUp(window);
}

void DesktopShell::showOnboardingWindow(std::function<void()> onFinish, std::function<void()> onClosed)
{
    // Replaces any existing onboarding window with a new one carrying the new callbacks.
    if (m_onboarding)
        m_onboarding->closeQuietly();
    auto* window = new OnboardingHostWindow;
    window->setDark(m_dark);
    window->userClosed = std::move(onClosed);
    // Escape goes to the overlay card first. The window sees it only when the app reports that no
    // overlay took it.
    window->cardTakesEscape = [this] { return m_app && m_app->dismissOverlayViaEscape(); };
    QPointer<OnboardingHostWindow> guard = window;
    window->setContent(OnboardingContent::shared().onboarding(std::move(onFinish),
        [guard](int height) {
            if (guard)
                guard->requestHeight(height);
        },
        m_dark));
    m_onboarding = window;
    centreOnScreen(window);
    bringUp(window);
}

void DesktopShell::closeOnboardingWindow()
{
    if (m_onboarding)
        m_onboarding->closeQuietly();
    m_onboarding = nullptr;
}

void DesktopShell::showSettingsWindow(std::function<void()> onClosed)
{
    // The close callback is replaced on every call, even when the window already exists.
    m_settingsClosed = std::move(onClosed);
    // The window is created, filled with sections and centred only once, so later calls keep the
    // position the user left it at. The event filter reports its close.
    if (!m_settings) {
        m_settings = new SettingsWindow(ThemeManager::shared(), m_dark);
        installSettingsSections(*m_settings->view(), settingsActions());
        m_settings->installEventFilter(this);
        centreOnScreen(m_settings);
    }
    bringUp(m_settings);
}

SettingsActions DesktopShell::settingsActions()
{
    SettingsActions actions;
    actions.general.versionShort = AppMenuBarDelegate::versionString();
    actions.general.versionBuild = AppMenuBarDelegate::buildNumber();
    // The delegate outlives every window of the shell; a shell without one (tests) offers nothing.
    if (AppDelegate* app = m_app) {
        // Without an attached app these actions stay empty.
        actions.general.applyAppearance = [app] { app->applyAppearance(); };
        actions.general.showOnboarding = [app] { app->showOnboarding(); };
    }
    // No Dock on Linux: left empty, so the row is not shown.
    return actions;
}

bool DesktopShell::settingsWindowIsOpen() const { return m_settings && m_settings->isVisible(); }

bool DesktopShell::eventFilter(QObject* watched, QEvent* event)
{
    // The type first: the window also passes events here while it is being destroyed, when even
    // reading the guarded pointer would cast a half-destroyed object.
    if (event->type() == QEvent::Close && watched == m_settings && m_settingsClosed)
        m_settingsClosed();
    // Always passes the event on, so the close itself proceeds.
    return QObject::eventFilter(watched, event);
}

bool DesktopShell::raiseOpenWindow()
{
    // An open onboarding window takes precedence over the settings window.
    if (m_onboarding && m_onboarding->isVisible()) {
        bringUp(m_onboarding);
        return true;
    }
    if (settingsWindowIsOpen()) {
        bringUp(m_settings);
        return true;
    }
    return false;
}

bool DesktopShell::installStatusItem()
{
    // Without a system tray, nothing is created and false tells the caller.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    m_trayMenu = new QMenu;
    m_tray = new QSystemTrayIcon(kivStatusIcon(m_dark));
    m_tray->setToolTip(QStringLiteral("Kiv"));
    m_tray->setContextMenu(m_trayMenu);
    updateTrayMenu();
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A click or double-click opens the menu-bar window. The context menu is left to the tray.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            showMenuBarWindow();
    });
    m_tray->show();
    return true;
}

void DesktopShell::updateTrayMenu()
{
    if (!m_trayMenu || !m_app)
        return;
    // Built once; only the dictation entry follows the session, so the exported menu stays put.
    if (!m_dictateAction) {
        // The entry's text is set below, and the same code updates it on later calls.
        m_dictateAction = m_trayMenu->addAction(QString(), this, [this] { m_app->toggleMenuDictation(); });
        m_trayMenu->addAction(QStringLiteral("Settings…"), this, [this] { m_app->showSettings(); });
        m_trayMenu->addSeparator();
        m_trayMenu->addAction(QStringLiteral("Quit Kiv"), qApp, &QCoreApplication::quit);
    }
    const QString title = m_app->isDictating() ? QStringLiteral("Stop Dictation") : QStringLiteral("Dictate");
    // The text is written only when it differs.
    if (m_dictateAction->text() != title)
        m_dictateAction->setText(title);
}

void DesktopShell::showMenuBarWindow()
{
    if (!m_menuDelegate)
        return;
    // Created on first use. It pops up at the tray's geometry, or at an empty rectangle when there
    // is no tray.
    if (!m_menuBarWindow)
        m_menuBarWindow = new MenuBarWindow(m_menuDelegate, m_defaults);
    m_menuBarWindow->popUp(m_tray ? m_tray->geometry() : QRect());
}
