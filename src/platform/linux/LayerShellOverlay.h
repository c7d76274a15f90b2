#pragma once

#include "platform/OverlayLayer.h"

#include <QList>
#include <memory>

class QTimer;
class WaylandConnection;
struct wl_buffer;
struct wl_callback;
struct wl_compositor;
struct wl_pointer;
struct wl_seat;
struct wl_shm;
struct wl_surface;
struct wl_cursor_theme;
struct zwlr_layer_shell_v1;
struct zwlr_layer_surface_v1;

// The card as a layer-shell surface (zwlr_layer_shell_v1, overlay layer) on our own compositor
// connection: above every window and full-screen application, placed by anchor and margins, no
// keyboard focus. Offered by wlroots compositors (sway, Hyprland) and KDE; not by GNOME. A
// connection the compositor drops is made again at once, on a connection of our own, and the
// image it showed is shown again: a card that waits for the user asks for no new image.
class LayerShellOverlay : public OverlayLayer {
    Q_OBJECT
public:
    // How an area of a screen is asked of the compositor: anchored to the bottom edge (above any
    // panel there) and centred, or also to the left edge when the card is not centred.
    struct Placement {
        uint32_t anchor = 0;  // zwlr_layer_surface_v1 anchor bits
        int bottomMargin = 0;
        int leftMargin = 0;
        friend bool operator==(const Placement&, const Placement&) = default;
    };
    static Placement placement(const QRect& area, const QRect& screen);

    // Null when the connection lacks the layer shell, shared memory or a compositor.
    static std::shared_ptr<LayerShellOverlay> create(std::shared_ptr<WaylandConnection> connection);
    ~LayerShellOverlay() override;

    bool isAvailable() const override;
    void present(const QImage& image, const QRect& area, const QRect& screen, const QRegion& inputRegion) override;
    void withdraw() override;
    bool isPresented() const override { return m_surface != nullptr; }

    // Listener callbacks (C tables).
    struct Callbacks;

private:
    explicit LayerShellOverlay(std::shared_ptr<WaylandConnection> connection);
    struct Buffer;
    void bindGlobals();
    // The globals of a live connection are bound.
    bool bound() const;
    void connectionLost();
    bool reconnect();
    // Shows the image of a lost connection again on a new one; tried again a while later while
    // the compositor does not answer.
    void restore();
    bool createSurface();
    void destroySurface();
    Buffer* freeBuffer(const QSize& pixels);
    void commitImage();
    void setCursor(uint32_t serial);
    QPointF onScreen(double x, double y) const;

    std::shared_ptr<WaylandConnection> m_connection;
    wl_compositor* m_compositor = nullptr;
    wl_shm* m_shm = nullptr;
    zwlr_layer_shell_v1* m_shell = nullptr;
    wl_seat* m_seat = nullptr;
    wl_pointer* m_pointer = nullptr;
    wl_cursor_theme* m_cursorTheme = nullptr;
    wl_surface* m_cursorSurface = nullptr;

    wl_surface* m_surface = nullptr;
    zwlr_layer_surface_v1* m_layer = nullptr;
    bool m_configured = false;
    bool m_pointerInside = false;
    QPointF m_pointerPosition;
    // Where the compositor shows the surface: each commit's place takes effect once a sync sent
    // after it returns, since events before that were reported against the place before.
    QPoint m_appliedOrigin;
    QList<QPair<wl_callback*, QPoint>> m_pendingOrigins;
    QPoint m_grabOrigin;
    int m_buttonsHeld = 0;
    QList<Buffer*> m_buffers;

    // What is to be shown, kept until the compositor has configured the surface.
    QImage m_image;
    QRect m_area;
    QRect m_screen;
    QRegion m_inputRegion;
    Placement m_placement;
    int m_scale = 1;
    bool m_reconnectFailed = false;  // said once per loss
    QTimer* m_restore = nullptr;     // armed while a shown image waits for a new connection
};
