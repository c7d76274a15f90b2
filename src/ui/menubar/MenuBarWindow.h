#pragma once

#include <QRect>
#include <QWidget>

class MenuBarDelegate;
class MenuBarView;
class UserDefaults;

// Where the window drops: under the tray icon (over it when the panel is at the bottom), else at
// the pointer; always inside the screen's available area.
QPoint menuBarWindowPosition(const QRect& iconGeometry, const QPoint& pointer, const QSize& window, const QRect& available);

// The popup that hosts the menu-bar view; it closes before any of its actions run.
class MenuBarWindow : public QWidget {
    Q_OBJECT
public:
    MenuBarWindow(MenuBarDelegate* delegate, UserDefaults& defaults, QWidget* parent = nullptr);
    MenuBarView* view() const { return m_view; }
    // iconGeometry may be empty when the tray does not tell where its icon is.
    void popUp(const QRect& iconGeometry);

private:
    MenuBarView* m_view;
};
