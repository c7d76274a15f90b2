#pragma once

#include "ui/overlay/PanelPlacement.h"

#include <QEvent>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QPropertyAnimation>
#include <QRegion>
#include <functional>

class QScreen;
class QTimer;
class QWidget;
class VoiceSession;
class OverlayView;
class ThemeManager;
class Appearance;
class WindowSurface;
class OverlayLayer;

// The floating panel that carries the dictation card: a frameless tool window above other
// windows, shown without taking focus, at the bottom centre of the primary screen. It fits
// itself around the size the card reports, keeps the card's bottom edge on its anchor, fades in
// and out, can be dragged, and takes clicks only on the card. Where the compositor offers a layer
// above all windows (OverlayLayer), the panel is never mapped as a window of its own: the card is
// drawn into the layer when something on it asked to be repainted (never per frame while it is
// still), and the pointer over the layer is handed back to the panel's widgets.
class OverlayWindow : public QObject {
    Q_OBJECT
    // What the fades animate: the window's opacity, or the layer image's.
    Q_PROPERTY(qreal cardOpacity READ cardOpacity WRITE setCardOpacity)
public:
    // Themed by the given manager and appearance (the shared ones when null).
    explicit OverlayWindow(WindowSurface* surface = nullptr, ThemeManager* themes = nullptr,
        Appearance* appearance = nullptr, QObject* parent = nullptr);
    ~OverlayWindow() override;

    void setCoordinator(VoiceSession* session);
    void show();
    void hide();
    void hideImmediately();
    void makeKeyForInteraction();

    // What Escape does while the panel has the keyboard; Escape never reaches the card's controls.
    std::function<void()> onEscape;

    QWidget* panel() const;
    OverlayView* view() const { return m_view; }
    bool userMoved() const { return m_userMoved; }
    bool isFitting() const { return m_isFitting; }
    PanelPlacement::Anchor anchor() const { return m_anchor; }
    bool drawsOpaque() const { return m_opaque; }
    // The region that takes clicks, in panel coordinates.
    QRegion inputRegion() const { return m_inputRegion; }
    bool isShown() const;
    qreal cardOpacity() const;
    void setCardOpacity(qreal opacity);
    // Whether the window system of this Qt platform can fade a window: Qt's Wayland plugin cannot
    // (and says so at every attempt), so there the card's window shows without fading.
    static bool windowSystemFades(const QString& platformName);
    // Whether the card is shown through the compositor's layer instead of a window.
    bool usesLayer() const { return m_layer != nullptr; }
    // How often the panel was drawn for the layer (tests count the work of a still card).
    int layerRenders() const { return m_layerRenders; }

    // Fit at once, without the 0.18 s animation (tests, reduced motion).
    void setAnimationsEnabled(bool enabled) { m_animate = enabled; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Panel;
    bool updateAnchor();
    void positionOnScreen();
    void fit(QSize size);
    void placeView();
    void applyShape();
    void moveByUser(QPoint topLeft);
    void watchScreen(QScreen* screen);
    void screenChanged();
    void applyTheme();
    void panelShown(bool shown);
    void requestLayerFrame();
    void presentOnLayer();
    void pointerOnLayer(QEvent::Type type, Qt::MouseButton button, QPointF global);
    void pointerLeftLayer();

    WindowSurface* m_surface;
    ThemeManager* m_themes;
    Appearance* m_appearance;
    Panel* m_panel;
    OverlayView* m_view = nullptr;
    PanelPlacement::Anchor m_anchor;
    bool m_userMoved = false;
    bool m_isFitting = false;
    bool m_opaque = false;
    bool m_animate = true;
    int m_fadeToken = 0;
    QRegion m_inputRegion;
    QPropertyAnimation* m_fade;
    QPropertyAnimation* m_fitAnimation;
    QPointer<QScreen> m_watchedScreen;
    // The layer route: the last image handed over, the frame clock, and the widget that holds the
    // pointer (under it, or pressed on) so that a drag keeps reaching it.
    OverlayLayer* m_layer = nullptr;
    QTimer* m_layerFrames = nullptr;
    QImage m_layerImage;
    QRect m_layerArea;
    QRegion m_layerInput;
    QPointer<QWidget> m_pointerWidget;
    Qt::MouseButtons m_layerButtons;
    qreal m_layerOpacity = 1.0;
    int m_layerRenders = 0;
};
