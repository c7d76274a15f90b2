#include "ui/overlay/OverlayWindow.h"

#include "core/Log.h"
#include "platform/OverlayLayer.h"
#include "platform/WindowSurface.h"
#include "ui/overlay/OverlayView.h"
#include "ui/theme/Appearance.h"
#include "ui/theme/Painting.h"
#include "ui/theme/ThemeManager.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

class OverlayWindow::Panel : public QWidget {
public:
    explicit Panel(OverlayWindow* owner)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
                               | Qt::NoDropShadowWindowHint)
        , m_owner(owner)
    {
        setObjectName(QStringLiteral("OverlayWindow"));
        setWindowTitle(QStringLiteral("Kiv"));
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_X11NetWmWindowTypeUtility);
        resize(400, 200);
    }

protected:
    bool event(QEvent* event) override
    {
        // A widget of the panel asked to be repainted, or the panel moved: the layer needs a frame.
        if (event->type() == QEvent::UpdateRequest || event->type() == QEvent::Move || event->type() == QEvent::Resize)
            m_owner->requestLayerFrame();
        return QWidget::event(event);
    }
    void resizeEvent(QResizeEvent*) override { m_owner->placeView(); }
    void showEvent(QShowEvent*) override { m_owner->panelShown(true); }
    void hideEvent(QHideEvent*) override { m_owner->panelShown(false); }

private:
    OverlayWindow* m_owner;
};

OverlayWindow::OverlayWindow(WindowSurface* surface, ThemeManager* themes, Appearance* appearance, QObject* parent)
    : QObject(parent)
    , m_surface(surface ? surface : &WindowSurface::shared())
    , m_themes(themes ? themes : &ThemeManager::shared())
    , m_appearance(appearance ? appearance : &Appearance::shared())
    , m_panel(new Panel(this))
{
    if (OverlayLayer& layer = OverlayLayer::shared(); layer.isAvailable()) {
        // The panel's widgets live and paint as if shown; only the layer reaches the screen.
        m_layer = &layer;
        m_panel->setAttribute(Qt::WA_DontShowOnScreen);
        m_layerFrames = new QTimer(this);
        m_layerFrames->setInterval(16);
        m_layerFrames->setSingleShot(true);
        connect(m_layerFrames, &QTimer::timeout, this, &OverlayWindow::presentOnLayer);
        connect(m_layer, &OverlayLayer::pointerMoved, this,
            [this](QPointF position) { pointerOnLayer(QEvent::MouseMove, Qt::NoButton, position); });
        connect(m_layer, &OverlayLayer::pointerButton, this, [this](Qt::MouseButton button, bool pressed, QPointF position) {
            pointerOnLayer(pressed ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, button, position);
        });
        connect(m_layer, &OverlayLayer::pointerLeft, this, &OverlayWindow::pointerLeftLayer);
    }
    // Without a compositing manager there is no alpha: draw opaque and cut the window to the card.
    // The compositor blends a layer itself.
    m_opaque = !m_layer && !m_surface->hasCompositingManager();
    m_panel->setAttribute(Qt::WA_TranslucentBackground, !m_opaque);
    m_fade = new QPropertyAnimation(this, "cardOpacity", this);
    m_fitAnimation = new QPropertyAnimation(m_panel, "geometry", this);
    m_fitAnimation->setDuration(180);
    m_fitAnimation->setEasingCurve(QEasingCurve::InOutCubic);
    connect(m_fitAnimation, &QPropertyAnimation::finished, this, [this] {
        m_isFitting = false;
        applyShape();
    });
    qApp->installEventFilter(this);
    connect(qApp, &QGuiApplication::primaryScreenChanged, this, &OverlayWindow::screenChanged);
    connect(qApp, &QGuiApplication::screenAdded, this, &OverlayWindow::screenChanged);
    connect(qApp, &QGuiApplication::screenRemoved, this, &OverlayWindow::screenChanged);
    connect(m_themes, &ThemeManager::selectedChanged, this, &OverlayWindow::applyTheme);
    connect(m_appearance, &Appearance::changed, this, &OverlayWindow::applyTheme);
    watchScreen(QGuiApplication::primaryScreen());
    positionOnScreen();
    // The card follows the user to every workspace (a layer is above them all anyway).
    if (!m_layer) {
        m_panel->winId();
        m_surface->setOnAllWorkspaces(m_panel->windowHandle());
    }
}

OverlayWindow::~OverlayWindow()
{
    qApp->removeEventFilter(this);
    delete m_panel;
}

QWidget* OverlayWindow::panel() const { return m_panel; }

bool OverlayWindow::isShown() const { return m_panel->isVisible(); }

void OverlayWindow::setCoordinator(VoiceSession* session)
{
    delete m_view;
    m_view = new OverlayView(session, m_panel);
    m_view->setProperty("opaqueSurface", m_opaque);
    applyTheme();
    connect(m_view, &OverlayView::sizeReported, this, &OverlayWindow::fit);
    connect(m_view, &OverlayView::dismissed, this, &OverlayWindow::hide);
    connect(m_view, &OverlayView::dragMoved, this, &OverlayWindow::moveByUser);
    fit(m_view->reportedSize());
    placeView();
}

void OverlayWindow::applyTheme()
{
    if (!m_view)
        return;
    m_view->setReduceMotion(m_appearance->reduceMotion());
    m_view->setDark(m_appearance->isDark());
    m_view->setTheme(Theme::theme(m_themes->selected()));
}

bool OverlayWindow::updateAnchor()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return false;  // no screen at all: keep the anchors as they are
    const QRectF full = screen->geometry();
    const QRectF available = screen->availableGeometry();
    m_anchor = PanelPlacement::bottomAnchor(full, available);
    Log::line(PanelPlacement::anchorLogLine(full, available, m_anchor));
    return true;
}

void OverlayWindow::positionOnScreen()
{
    if (!updateAnchor())
        return;
    m_isFitting = true;
    m_fitAnimation->stop();
    m_panel->move(PanelPlacement::panelOrigin(m_anchor, m_panel->size()).toPoint());
    m_isFitting = false;
}

void OverlayWindow::fit(QSize size)
{
    if (!PanelPlacement::acceptsSize(size))
        return;
    if (!m_userMoved)
        updateAnchor();
    const QRect target(PanelPlacement::panelOrigin(m_anchor, size).toPoint(), size);
    if (target == m_panel->geometry() && m_fitAnimation->state() != QAbstractAnimation::Running) {
        applyShape();
        return;
    }
    m_isFitting = true;
    m_fitAnimation->stop();
    const bool reduce = m_appearance->reduceMotion();
    if (!m_animate || reduce || !m_panel->isVisible()) {
        m_panel->setGeometry(target);
        m_isFitting = false;
        applyShape();
        return;
    }
    m_fitAnimation->setStartValue(m_panel->geometry());
    m_fitAnimation->setEndValue(target);
    m_fitAnimation->start();
    applyShape();
}

void OverlayWindow::placeView()
{
    if (!m_view)
        return;
    // The card hangs from the panel's bottom centre while the panel eases to its new size.
    const QSize v = m_view->size();
    m_view->move((m_panel->width() - v.width()) / 2, m_panel->height() - v.height());
    applyShape();
}

void OverlayWindow::applyShape()
{
    if (!m_view)
        return;
    const QRectF card = m_view->cardRect().translated(m_view->pos());
    if (card.isEmpty())
        return;
    const QPolygon outline =
        Painting::continuousRoundedRect(card, OverlayRules::cornerRadius).toFillPolygon().toPolygon();
    QRegion region(outline);
    if (region == m_inputRegion)
        return;
    m_inputRegion = region;
    if (m_layer) {
        requestLayerFrame();
    } else if (m_opaque) {
        m_panel->setMask(region);
    } else if (m_panel->windowHandle()) {
        m_surface->setInputRegion(m_panel->windowHandle(), region);
    }
}

void OverlayWindow::show()
{
    if (!QGuiApplication::primaryScreen())
        return;  // nowhere to show it
    ++m_fadeToken;
    m_userMoved = false;
    m_fade->stop();
    positionOnScreen();
    if (m_view)
        fit(m_view->reportedSize());
    setCardOpacity(0);
    m_panel->show();
    m_panel->raise();
    // The shape needs the native window, which exists only once shown.
    m_inputRegion = QRegion();
    applyShape();
    if (m_appearance->reduceMotion() || !m_animate) {
        setCardOpacity(1);
        return;
    }
    m_fade->setDuration(200);
    m_fade->setEasingCurve(QEasingCurve::OutCubic);
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    m_fade->start();
}

void OverlayWindow::hide()
{
    const int token = ++m_fadeToken;
    m_fade->stop();
    if (!m_panel->isVisible())
        return;
    if (m_appearance->reduceMotion() || !m_animate) {
        hideImmediately();
        return;
    }
    m_fade->setDuration(150);
    m_fade->setEasingCurve(QEasingCurve::InCubic);
    m_fade->setStartValue(cardOpacity());
    m_fade->setEndValue(0.0);
    // A show() during the fade takes a new token, so this fade's end leaves the card alone.
    connect(m_fade, &QPropertyAnimation::finished, this, [this, token] {
        if (token == m_fadeToken)
            m_panel->hide();
    }, Qt::SingleShotConnection);
    m_fade->start();
}

void OverlayWindow::hideImmediately()
{
    ++m_fadeToken;
    m_fade->stop();
    m_panel->hide();
    setCardOpacity(0);
    if (QWindow* w = m_panel->windowHandle())
        w->setFlag(Qt::WindowDoesNotAcceptFocus, true);
}

void OverlayWindow::makeKeyForInteraction()
{
    // The card never takes the keyboard from the field being typed in: its buttons take clicks
    // without it, and Escape reaches Kiv through the key monitor. Raised, so nothing covers them.
    if (m_layer)
        return;
    m_panel->raise();
}

void OverlayWindow::moveByUser(QPoint topLeft)
{
    m_fitAnimation->stop();
    m_isFitting = false;
    m_panel->move(topLeft);
    m_userMoved = true;
    m_anchor = PanelPlacement::anchorFromPanel(QRectF(m_panel->geometry()));
}

void OverlayWindow::watchScreen(QScreen* screen)
{
    if (m_watchedScreen)
        disconnect(m_watchedScreen, nullptr, this, nullptr);
    m_watchedScreen = screen;
    if (!screen)
        return;
    connect(screen, &QScreen::geometryChanged, this, &OverlayWindow::screenChanged);
    connect(screen, &QScreen::availableGeometryChanged, this, &OverlayWindow::screenChanged);
}

void OverlayWindow::screenChanged()
{
    watchScreen(QGuiApplication::primaryScreen());
    if (!QGuiApplication::primaryScreen()) {
        hideImmediately();
        return;
    }
    if (!m_userMoved)
        positionOnScreen();
}

bool OverlayWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Escape)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != m_panel)
        return false;
    if (event->type() == QEvent::KeyPress && onEscape)
        onEscape();
    return true;
}

bool OverlayWindow::windowSystemFades(const QString& platformName)
{
    return !platformName.startsWith(QLatin1String("wayland"));
}

qreal OverlayWindow::cardOpacity() const
{
    if (m_layer || !windowSystemFades(QGuiApplication::platformName()))
        return m_layerOpacity;
    return m_panel->windowOpacity();
}

// A layer is drawn by us, faded in the image; a window is faded by the window system where it can.
void OverlayWindow::setCardOpacity(qreal opacity)
{
    if (m_layer || !windowSystemFades(QGuiApplication::platformName())) {
        m_layerOpacity = opacity;
        requestLayerFrame();
    } else
        m_panel->setWindowOpacity(opacity);
}

void OverlayWindow::panelShown(bool shown)
{
    if (!m_layer)
        return;
    if (shown) {
        // The first frame once show() has set the opacity and the shape.
        m_layerImage = QImage();
        QTimer::singleShot(0, this, &OverlayWindow::presentOnLayer);
        return;
    }
    m_layerFrames->stop();
    m_layerImage = QImage();
    pointerLeftLayer();
    m_layer->withdraw();
}

// At most one frame per tick of the frame clock, and none while nothing on the card changes.
void OverlayWindow::requestLayerFrame()
{
    if (m_layer && m_panel->isVisible() && !m_layerFrames->isActive())
        m_layerFrames->start();
}

// Draws the panel as it is now (content, fade, place) and hands it over when anything changed.
void OverlayWindow::presentOnLayer()
{
    if (!m_layer || !m_panel->isVisible())
        return;
    ++m_layerRenders;
    QScreen* screen = m_panel->screen() ? m_panel->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const qreal ratio = screen->devicePixelRatio();
    QImage card(m_panel->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    card.setDevicePixelRatio(ratio);
    card.fill(Qt::transparent);
    m_panel->render(&card, QPoint(), QRegion(), QWidget::DrawChildren);
    const qreal opacity = m_layerOpacity;
    if (opacity < 1.0) {
        QImage faded(card.size(), QImage::Format_ARGB32_Premultiplied);
        faded.setDevicePixelRatio(ratio);
        faded.fill(Qt::transparent);
        QPainter painter(&faded);
        painter.setOpacity(opacity);
        painter.drawImage(QPoint(), card);
        painter.end();
        card = faded;
    }
    const QRect area = m_panel->geometry();
    if (card == m_layerImage && area == m_layerArea && m_inputRegion == m_layerInput && m_layer->isPresented())
        return;
    m_layerImage = card;
    m_layerArea = area;
    m_layerInput = m_inputRegion;
    m_layer->present(card, area, screen->geometry(), m_inputRegion);
}

// The pointer over the layer, handed to the panel's widget under it as the window system would:
// the widget pressed on keeps the moves and the release. The layer reports screen positions, so
// a drag follows the pointer even while the compositor still shows the card at its last place.
void OverlayWindow::pointerOnLayer(QEvent::Type type, Qt::MouseButton button, QPointF global)
{
    if (!m_panel->isVisible())
        return;
    const QPointF position = global - QPointF(m_panel->geometry().topLeft());
    QWidget* under = m_panel->childAt(position.toPoint());
    if (!under)
        under = m_panel;
    if (m_layerButtons == Qt::NoButton && under != m_pointerWidget) {
        if (m_pointerWidget) {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(m_pointerWidget, &leave);
        }
        m_pointerWidget = under;
        QEnterEvent enter(under->mapFrom(m_panel, position), position, global);
        QApplication::sendEvent(under, &enter);
    }
    QWidget* target = m_pointerWidget ? m_pointerWidget.data() : under;
    if (type == QEvent::MouseButtonPress)
        m_layerButtons |= button;
    else if (type == QEvent::MouseButtonRelease)
        m_layerButtons &= ~button;
    if (type == QEvent::MouseMove && m_layerButtons == Qt::NoButton && !target->hasMouseTracking()
        && !target->testAttribute(Qt::WA_Hover))
        return;
    QMouseEvent event(type, target->mapFrom(m_panel, position), position, global, button, m_layerButtons,
        QGuiApplication::keyboardModifiers());
    QApplication::sendEvent(target, &event);
    // What the event changed on the card asks for its own frame.
}

void OverlayWindow::pointerLeftLayer()
{
    m_layerButtons = Qt::NoButton;
    if (m_pointerWidget) {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(m_pointerWidget, &leave);
    }
    m_pointerWidget = nullptr;
}
