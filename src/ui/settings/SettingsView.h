#pragma once

#include "app/SettingsSection.h"
#include "ui/theme/Theme.h"

#include <QMetaType>
#include <QWidget>
#include <functional>
#include <optional>

class QVBoxLayout;
class QLabel;
class ThemeManager;

namespace SettingsSections {
const QList<SettingsSection>& allCases();
// The sidebar and navigation title.
QString rawValue(SettingsSection section);
// Exact, case-sensitive.
std::optional<SettingsSection> fromRawValue(const QString& raw);
QString symbol(SettingsSection section);
}  // namespace SettingsSections

// The settings window's content: a sidebar of the sections and the chosen section's page.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int sidebarWidth = 200;
    // Builds a fresh page for a section each time it is shown.
    using DetailFactory = std::function<QWidget*(SettingsSection)>;

    SettingsView(ThemeManager& themes, bool dark, QWidget* parent = nullptr);

    void setDetailFactory(DetailFactory factory);
    void setDark(bool dark);
    bool isDark() const { return m_dark; }
    // The selected theme, which the pages draw with.
    Theme currentTheme() const { return theme(); }
    std::optional<SettingsSection> selection() const { return m_selection; }
    void select(std::optional<SettingsSection> section);
    // General while nothing is chosen.
    SettingsSection shownSection() const { return m_selection.value_or(SettingsSection::general); }
    QWidget* detail() const { return m_detail; }
    // Builds the shown page anew, where what it says changed underneath it.
    void refreshDetail() { rebuildDetail(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Theme theme() const;
    void rebuildSidebar();
    void rebuildDetail();

    ThemeManager& m_themes;
    bool m_dark;
    std::optional<SettingsSection> m_selection;
    DetailFactory m_factory;
    QWidget* m_sidebar;
    QVBoxLayout* m_sidebarLayout;
    QVBoxLayout* m_detailLayout;
    QLabel* m_title;
    QWidget* m_detail = nullptr;
};

// The window that hosts the settings: made once, hidden (not destroyed) when closed, so the last
// section chosen shows again. It takes every close: a quit closes each window first, and one that
// refused would call the quit off.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize contentSize{880, 600};
    SettingsWindow(ThemeManager& themes, bool dark, QWidget* parent = nullptr);
    SettingsView* view() const { return m_view; }

private:
    SettingsView* m_view;
};
