/*
 * Places and shows the popup window that drops down from the tray icon, and keeps the MenuBarView
 * it hosts in the current theme. popUp rebuilds the view and sizes the window to it. It then picks
 * a screen from the icon or the pointer and moves the window to the point that
 * menuBarWindowPosition computes inside that screen's available area. setThemeSources reconnects
 * the theme and appearance change signals to applyTheme, which pushes the resolved theme into the
 * view. Without a compositing manager the window is masked to its rounded outline on every resize.
 */
#include "ui/menubar/MenuBarWindow.h"

#include "platform/WindowSurface.h"
#include "ui/menubar/MenuBarView.h"
#include "ui/theme/Appearance.h"
#include "ui/theme/Painting.h"
#include "ui/theme/ThemeManager.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

// Centres the window under the icon with a small gap below it, and flips it above the icon when it
// would pass the available bottom. For example, an icon at x=1000 that is 24 wide and a window 280
// wide give x = 1000 + 12 − 140 = 872. When the icon rectangle is unusable, the pointer takes the
// icon's place.
QPoint menuBarWindowPosition(const QRect& iconGeometry, const QPoint& pointer, const QSize& window, const QRect& available)
{
    constexpr int gap = 4;
    QPoint at;
    if (iconGeometry.isValid() && !iconGeometry.isEmpty()) {
        // QRect::bottom() is the last row of the icon, so +1 is the first row below it; the same
        // inclusive rule explains the +1 on available.bottom() and available.right().
        at = QPoint(iconGeometry.x() + iconGeometry.width() / 2 - window.width() / 2, iconGeometry.bottom() + 1 + gap);
        // A panel at the bottom of the screen: open upwards.
        if (at.y() + window.height() > available.bottom() + 1)
            at.setY(iconGeometry.top() - gap - window.height());
    } else {
        at = pointer + QPoint(-window.width() / 2, gap);
        if (at.y() + window.height() > available.bottom() + 1)
            at.setY(pointer.y() - gap - window.height());
    }
    // std::max keeps the upper bound at or above the lower one, so a window larger than the area
    // is pinned to the top-left instead of giving std::clamp an inverted range. With available x
    // from 0 to 1919 and a 280-wide window, x can be at most 1640.
    at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() + 1 - window.width())));
    at.setY(std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() + 1 - window.height())));
    return at;
}

MenuBarWindow::MenuBarWindow(MenuBarDelegate* delegate, UserDefaults& defaults, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint)
    , m_view(new MenuBarView(delegate, defaults, this))
{
    setObjectName(QStringLiteral("MenuBarWindow"));
    // A screen reader names the window by its title.
    setWindowTitle(QStringLiteral("Kiv"));
    // Without a compositing manager transparent corners would show black.
    m_opaque = !WindowSurface::shared().hasCompositingManager();
    setAttribute(Qt::WA_TranslucentBackground, !m_opaque);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // SetFixedSize makes the window take exactly the view's size hint, so adjustSize in popUp
    // follows the rebuilt content.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(m_view);
    // Hiding on dismissRequested closes the popup before the view's deferred actions run.
    connect(m_view, &MenuBarView::dismissRequested, this, &QWidget::hide);
    setThemeSources(ThemeManager::shared(), Appearance::shared());
}

// Old connections are dropped first, so a replaced source can no longer restyle the view. The
// sources are guarded pointers and may already be null here. applyTheme runs at once so that the
// view matches the new sources without waiting for a change signal.
void MenuBarWindow::setThemeSources(ThemeManager& themes, Appearance& appearance)
{
    if (m_themes)
        disconnect(m_themes, nullptr, this, nullptr);
    if (m_appearance)
        disconnect(m_appearance, nullptr, this, nullptr);
    m_themes = &themes;
    m_appearance = &appearance;
    connect(m_themes, &ThemeManager::selectedChanged, this, &MenuBarWindow::applyTheme);
    connect(m_appearance, &Appearance::changed, this, &MenuBarWindow::applyTheme);
    applyTheme();
}

// Does nothing while either source is missing, for example after one has been destroyed.
void MenuBarWindow::applyTheme()
{
    if (m_themes && m_appearance)
        m_view->setTheme(Theme::theme(m_themes->selected()), m_appearance->isDark());
}

void MenuBarWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The mask is a polygon with integer points, so its corners are stepped rather than
    // anti-aliased.
    if (m_opaque)
        setMask(QRegion(Painting::continuousRoundedRect(QRectF(rect()), MenuBarView::cornerRadius).toFillPolygon().toPolygon()));
}

// The view is rebuilt before adjustSize, so the size used for placement matches the new content.
// If no screen holds the point, the primary screen is used. If there is no screen at all, the
// window's own size at the origin serves as the area.
void MenuBarWindow::popUp(const QRect& iconGeometry)
{
    m_view->rebuild();
    adjustSize();
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(iconGeometry.isEmpty() ? pointer : iconGeometry.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(), size());
    move(menuBarWindowPosition(iconGeometry, pointer, size(), available));
    show();
    raise();
    // The popup's keyboard grab brings it the keys; the desktop's focus stays where it was, so a
    // dictation going on keeps its field, and closing the window leaves that field focused.
    m_view->setFocus();
}
