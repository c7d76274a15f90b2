#pragma once

#include "ui/theme/Theme.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class BrandToggleRow;
class DesktopShortcut;
class FnKeyUsage;
class HotkeyRecorderView;
class MainQueue;
class OverlayPreviewCard;
class QComboBox;
class QLabel;
class QVBoxLayout;
class SegmentedPicker;
class SettingsGroup;
class SystemSettings;
class ThemeManager;
class UserDefaults;

// What the General section asks of the application. An empty callback means the application
// is not there (yet) or the desktop has no such thing; its control then does nothing.
struct GeneralSettingsActions {
    // Applies the "appearance" setting to every window.
    std::function<void()> applyAppearance{};
    // Opens the welcome and permissions guide again.
    std::function<void()> showOnboarding{};
    // Shows or hides the app's icon in a dock. Linux desktops have no Dock to keep an icon in
    // for a program without windows, so the app shell leaves it empty and the row is not shown.
    std::function<void(bool)> applyDockVisibility{};
    QString versionShort{};
    QString versionBuild{};
};

// The stores and desktop facilities the section reads and writes; empty fields are the
// process's own.
struct GeneralSettingsServices {
    UserDefaults* defaults = nullptr;
    ThemeManager* themes = nullptr;
    MainQueue* queue = nullptr;
    SystemSettings* systemSettings = nullptr;
    FnKeyUsage* fnKeyUsage = nullptr;
    // Reduced motion for the previews; the desktop's setting when empty.
    std::optional<bool> reduceMotion;
    // Who assigns the dictation key; the desktop's shortcut portal where there is one.
    DesktopShortcut* desktopShortcut = nullptr;
};

// The General section: version, start at login, theme and appearance, what the dictation card
// shows, the dictation keys with the custom hotkey, and the welcome guide. Every control writes
// its setting at once; the section is built afresh each time it is shown.
class GeneralSettingsView : public QWidget {
    Q_OBJECT
public:
    GeneralSettingsView(const Theme& theme, bool dark, GeneralSettingsActions actions = {},
        GeneralSettingsServices services = {}, QWidget* parent = nullptr);

    bool launchAtLogin() const { return m_launchAtLogin; }
    bool loginItemNeedsApproval() const { return m_loginItemNeedsApproval; }
    std::optional<QString> loginItemError() const { return m_loginItemError; }
    std::optional<qint64> fnUsageType() const { return m_fnUsageType; }
    // The fn-key row's symbol and its colour.
    QString fnUsageSymbol() const;
    QColor fnUsageColor() const;

    OverlayPreviewCard* appearancePreview() const;
    OverlayPreviewCard* processingPreview() const;

    // "1.4 (27)"; a missing part reads "—".
    static QString versionText(const QString& shortVersion, const QString& build);
    // The identity of each preview: changing any of these values replaces the preview.
    static QString appearancePreviewIdentity(bool indicator, bool mode, bool context);
    static QString processingPreviewIdentity(const QString& loader, bool indicator, bool mode, bool context);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* firstGroup();
    QWidget* appearanceGroup();
    QWidget* overlayGroup();
    QWidget* hotkeyGroup();
    void addKeyRouteRows(SettingsGroup& group);
    QWidget* helpGroup();
    QWidget* keycap(const QString& text);

    void setLaunchAtLogin(bool wanted);
    void refreshFnUsage();
    void openKeyboardSettings();
    void openLoginItemsSettings();
    void setAppearance(const QString& value);
    void overlaySettingChanged();
    void refreshLoginRows();
    void refreshOverlayRows();
    void replacePreviews(bool force);

    bool boolSetting(const QString& key, bool fallback) const;
    bool showsIndicator() const;
    bool showsMode() const;
    bool showsContext() const;
    bool overlayEnabled() const;
    QString loadingAnimation() const;

    Theme m_theme;
    bool m_dark;
    GeneralSettingsActions m_actions;
    UserDefaults& m_defaults;
    ThemeManager& m_themes;
    MainQueue& m_queue;
    SystemSettings& m_systemSettings;
    FnKeyUsage& m_fnKeyUsage;
    DesktopShortcut& m_desktopShortcut;
    bool m_reduceMotion;

    bool m_launchAtLogin = false;
    bool m_loginItemNeedsApproval = false;
    std::optional<QString> m_loginItemError;
    std::optional<qint64> m_fnUsageType;

    BrandToggleRow* m_launchToggle = nullptr;
    QWidget* m_approveButton = nullptr;
    QWidget* m_approveNote = nullptr;
    QLabel* m_errorLabel = nullptr;
    SegmentedPicker* m_appearancePicker = nullptr;
    BrandToggleRow* m_overlayToggle = nullptr;
    QList<BrandToggleRow*> m_partToggles;
    QWidget* m_loaderRow = nullptr;
    QComboBox* m_loaderPicker = nullptr;
    QLabel* m_allOffNote = nullptr;
    QVBoxLayout* m_appearancePreviewSlot = nullptr;
    QVBoxLayout* m_processingPreviewSlot = nullptr;
    QPointer<OverlayPreviewCard> m_appearancePreview;
    QPointer<OverlayPreviewCard> m_processingPreview;
    QString m_appearanceIdentity;
    QString m_processingIdentity;
    QWidget* m_fnSymbol = nullptr;
    QLabel* m_dictateKeycap = nullptr;
};
