#include "ui/menubar/MenuBarWindow.h"

#include "ui/menubar/MenuBarView.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

QPoint menuBarWindowPosition(const QRect& iconGeometry, const QPoint& pointer, const QSize& window, const QRect& available)
{
    constexpr int gap = 4;
    QPoint at;
    if (iconGeometry.isValid() && !iconGeometry.isEmpty()) {
        at = QPoint(iconGeometry.x() + iconGeometry.width() / 2 - window.width() / 2, iconGeometry.bottom() + 1 + gap);
        // A panel at the bottom of the screen: open upwards.
        if (at.y() + window.height() > available.bottom() + 1)
            at.setY(iconGeometry.top() - gap - window.height());
    } else {
        at = pointer + QPoint(-window.width() / 2, gap);
        if (at.y() + window.height() > available.bottom() + 1)
            at.setY(pointer.y() - gap - window.height());
    }
    at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() + 1 - window.width())));
    at.setY(std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() + 1 - window.height())));
    return at;
}

MenuBarWindow::MenuBarWindow(MenuBarDelegate* delegate, UserDefaults& defaults, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint)
    , m_view(new MenuBarView(delegate, defaults, this))
{
    setObjectName(QStringLiteral("MenuBarWindow"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(m_view);
    connect(m_view, &MenuBarView::dismissRequested, this, &QWidget::hide);
}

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
    activateWindow();
    m_view->setFocus();
}
