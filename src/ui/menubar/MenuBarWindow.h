#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>

class Appearance;
class MenuBarDelegate;
class MenuBarView;
class ThemeManager;
class UserDefaults;

// Where the window drops: under the tray icon (over it when the panel is at the bottom), else at
// the pointer; always inside the screen's available area.
QPoint menuBarWindowPosition(const QRect& iconGeometry, const QPoint& pointer, const QSize& window, const QRect& available);

// The popup that hosts the menu-bar view; it closes before any of its actions run. It wears the
// selected theme in the current appearance, and without a compositing manager it is cut to its
// rounded shape instead of drawing transparent corners.
class MenuBarWindow : public QWidget {
    Q_OBJECT
public:
    MenuBarWindow(MenuBarDelegate* delegate, UserDefaults& defaults, QWidget* parent = nullptr);
    MenuBarView* view() const { return m_view; }
    // iconGeometry may be empty when the tray does not tell where its icon is.
    void popUp(const QRect& iconGeometry);
    // Follow these instead of the shared theme manager and appearance.
    void setThemeSources(ThemeManager& themes, Appearance& appearance);
    bool drawsOpaque() const { return m_opaque; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyTheme();

    MenuBarView* m_view;
    QPointer<ThemeManager> m_themes;
    QPointer<Appearance> m_appearance;
    bool m_opaque = false;
};
