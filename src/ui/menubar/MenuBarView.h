#pragma once

#include "ui/menubar/MenuBarModel.h"
#include "ui/theme/Theme.h"

#include <QPointer>
#include <QWidget>
#include <functional>

class MainQueue;
class MenuBarDelegate;
class SystemSettings;
class UserDefaults;
class QVBoxLayout;

// The content of the window that drops down from the tray icon.
class MenuBarView : public QWidget {
    Q_OBJECT
public:
    static constexpr int contentWidth = 280;
    static constexpr int padding = 14;
    static constexpr double cornerRadius = 12;
    // Every row's text starts this far in, so that dots, labels and symbols share one edge.
    static constexpr int rowInset = 8;

    // delegate may be null (before start-up finished).
    MenuBarView(MenuBarDelegate* delegate, UserDefaults& defaults, QWidget* parent = nullptr);

    void setTheme(const Theme& theme, bool dark);
    const Theme& theme() const { return m_theme; }
    bool isDark() const { return m_dark; }
    void setMainQueue(MainQueue* queue) { m_queue = queue; }
    void setSystemSettings(SystemSettings* settings) { m_settings = settings; }
    void setUrlOpener(std::function<bool(const QUrl&)> opener) { m_openUrl = std::move(opener); }
    void setTerminate(std::function<void()> terminate) { m_terminate = std::move(terminate); }
    void setPlatformAnalyzerAvailable(bool available);

    int permissionsRevision() const { return m_permissionsRevision; }
    // Rebuilds the content from the delegate's current state.
    void rebuild();

signals:
    // The window should close; actions follow on a later turn of the main queue.
    void dismissRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* headerSection();
    QWidget* statusSection();
    QWidget* statusRow(bool actionable, const std::optional<MenuBarModel::StatusLine>& line);
    QWidget* languageNotice();
    // Questions and hints that a notification would carry where the desktop has no server.
    QWidget* noticesSection();
    QWidget* actionsSection();
    QWidget* shortcutRow(const QString& label, const QString& keys);
    QWidget* menuRow(const QString& title, const QString& symbol, const QString& shortcut = {});
    QWidget* divider();

    void resolve(const MenuBarModel::Remedy& remedy);
    void openSettingsWindow();
    void openUrl(const QUrl& url);
    void checkForUpdates();
    void toggleDictation();
    void later(std::function<void()> work);

    QPointer<MenuBarDelegate> m_delegate;
    UserDefaults& m_defaults;
    Theme m_theme;
    bool m_dark = true;
    bool m_analyzerAvailable = false;
    int m_permissionsRevision = 0;
    MainQueue* m_queue = nullptr;
    SystemSettings* m_settings = nullptr;
    std::function<bool(const QUrl&)> m_openUrl;
    std::function<void()> m_terminate;
    QVBoxLayout* m_layout;
    QWidget* m_content = nullptr;
};
