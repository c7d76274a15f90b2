/*
 * Shows an image as a Wayland layer-shell surface in the overlay layer and reports pointer events
 * on it in screen coordinates. present() stores the image, area, screen and input region, creates
 * the surface when there is none, and commits a shared-memory buffer once the compositor's first
 * configure has arrived; configure() makes that first commit itself. The static Callbacks tables
 * route compositor events back through each proxy's user data, which connectionLost() clears so
 * that queued events of a dead connection find nothing. Each commit's origin is confirmed through
 * a display sync, so pointer positions are translated against the place the compositor really
 * used. A lost connection with a surface shown is restored by a zero-delay timer, retried every
 * second until a new connection binds.
 */
#include "platform/linux/LayerShellOverlay.h"

#include "core/Log.h"
#include "platform/linux/WaylandConnection.h"

#include <QTimer>
#include <QtMath>
#include <wayland-client.h>
#include <wayland-cursor.h>

#include "platform/linux/LayerShellProtocol.h"

#include <cstring>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>

// One shared-memory buffer; the compositor says when it has done reading it.
struct LayerShellOverlay::Buffer {
    wl_buffer* buffer = nullptr;
    void* data = nullptr;
    size_t bytes = 0;
    QSize pixels;
    // Set when the buffer is attached and committed, cleared by the compositor's release event;
    // freeBuffer only reuses or drops buffers with this clear.
    bool busy = false;

    // Destroys the proxy before unmapping; connectionLost nulls the proxy first, so for a dead
    // connection only the mapping is freed.
    ~Buffer()
    {
        if (buffer)
            wl_buffer_destroy(buffer);
        if (data)
            munmap(data, bytes);
    }
};

struct LayerShellOverlay::Callbacks {
    // Acknowledges every configure, but only the first one after createSurface commits the image;
    // later presents commit directly once m_configured is set. The suggested width and height are
    // ignored because present() sets the size.
    static void configure(void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t, uint32_t)
    {
        auto* self = static_cast<LayerShellOverlay*>(data);
        // Null user data means connectionLost orphaned this proxy and the event belongs to a
        // connection that is gone; every callback below checks for it.
        if (!self)
            return;
        zwlr_layer_surface_v1_ack_configure(layer, serial);
        const bool first = !self->m_configured;
        self->m_configured = true;
        if (first)
            self->commitImage();
    }
    static void closed(void* data, zwlr_layer_surface_v1*)
    {
        // The output went away; the next image makes a new surface.
        if (data)
            static_cast<LayerShellOverlay*>(data)->destroySurface();
    }
    // The user data here is the Buffer itself, not the overlay, as freeBuffer registers it.
    static void released(void* data, wl_buffer*)
    {
        if (data)
            static_cast<Buffer*>(data)->busy = false;
    }

    // Follows the seat's pointer capability: takes a wl_pointer when one appears and releases it
    // when it goes, so at most one pointer is held at a time.
    static void capabilities(void* data, wl_seat* seat, uint32_t capabilities)
    {
        auto* self = static_cast<LayerShellOverlay*>(data);
        if (!self)
            return;
        const bool hasPointer = capabilities & WL_SEAT_CAPABILITY_POINTER;
        if (hasPointer && !self->m_pointer) {
            self->m_pointer = wl_seat_get_pointer(seat);
            wl_pointer_add_listener(self->m_pointer, &pointerListener, self);
        } else if (!hasPointer && self->m_pointer) {
            wl_pointer_release(self->m_pointer);
            self->m_pointer = nullptr;
        }
    }
    static void seatName(void*, wl_seat*, const char*) {}

    // Ignores entries on other surfaces, such as the cursor surface. The held count is cleared
    // before onScreen runs, so the position is taken against the applied origin and not a stale
    // grab origin.
    static void enter(void* data, wl_pointer*, uint32_t serial, wl_surface* surface, wl_fixed_t x, wl_fixed_t y)
    {
        auto* self = static_cast<LayerShellOverlay*>(data);
        if (!self)
            return;
        if (surface != self->m_surface || !surface)
            return;
        self->m_pointerInside = true;
        self->m_buttonsHeld = 0;
        self->m_pointerPosition = self->onScreen(wl_fixed_to_double(x), wl_fixed_to_double(y));
        // The enter serial is what wl_pointer_set_cursor needs, so the cursor is set on each
        // entry.
        self->setCursor(serial);
        emit self->pointerMoved(self->m_pointerPosition);
    }
    // Guarded by m_pointerInside so that a leave after destroySurface or connectionLost, which
    // already emitted pointerLeft, is not reported twice.
    static void leave(void* data, wl_pointer*, uint32_t, wl_surface*)
    {
        auto* self = static_cast<LayerShellOverlay*>(data);
        if (!self)
            return;
        if (!self->m_pointerInside)
            return;
        self->m_pointerInside = false;
        self->m_buttonsHeld = 0;
        emit self->pointerLeft();
    }
    static void motion(void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y)
    {
        auto* self = static_cast<LayerShellOverlay*>(data);
        if (!self)
            return;
        if (!self->m_pointerInside)
            return;
        self->m_pointerPosition = self->onScreen(wl_fixed_to_double(x), wl_fixed_to_double(y));
        emit self->pointerMoved(self->m_pointerPosition);
    }
    // Buttons other than left, right and middle return before the held count is touched, so they
    // never start or end a grab.
    static void button(void* data, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state)
    {
        auto* self = static_cast<LayerShellOverlay*>(data);
        if (!self)
            return;
        if (!self->m_pointerInside)
            return;
        Qt::MouseButton which = Qt::NoButton;
        switch (button) {
        case BTN_LEFT: which = Qt::LeftButton; break;
        case BTN_RIGHT: which = Qt::RightButton; break;
        case BTN_MIDDLE: which = Qt::MiddleButton; break;
        default: return;
        }
        const bool pressed = state == WL_POINTER_BUTTON_STATE_PRESSED;
        // While a button is held the compositor keeps reporting against the place the surface
        // had at the press (wlroots' implicit grab), also when a drag moves it meanwhile.
        if (pressed && self->m_buttonsHeld++ == 0)
            self->m_grabOrigin = self->m_appliedOrigin;
        else if (!pressed && self->m_buttonsHeld > 0)
            --self->m_buttonsHeld;
        // The position is the last one from enter or motion, since button events carry none.
        emit self->pointerButton(which, pressed, self->m_pointerPosition);
    }
    // When a sync returns, the compositor has handled every commit sent before it, so that
    // commit's origin becomes the applied one. Entries before the match are dropped as well.
    // Example: pending [(A, 0,0), (B, 10,0)] and B returns: the applied origin is (10,0) and the
    // list is empty.
    static void synced(void* data, wl_callback* callback, uint32_t)
    {
        auto* self = static_cast<LayerShellOverlay*>(data);
        if (!self) {
            wl_callback_destroy(callback);
            return;
        }
        for (qsizetype i = 0; i < self->m_pendingOrigins.size(); ++i) {
            if (self->m_pendingOrigins.at(i).first == callback) {
                self->m_appliedOrigin = self->m_pendingOrigins.at(i).second;
                self->m_pendingOrigins.remove(0, i + 1);
                break;
            }
        }
        wl_callback_destroy(callback);
    }
    // Scrolling and frame events are not used, but every slot of the listener table must point to
    // a function.
    static void axis(void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {}
    static void frame(void*, wl_pointer*) {}
    static void axisSource(void*, wl_pointer*, uint32_t) {}
    static void axisStop(void*, wl_pointer*, uint32_t, uint32_t) {}
    static void axisDiscrete(void*, wl_pointer*, uint32_t, int32_t) {}
    static void axisValue120(void*, wl_pointer*, uint32_t, int32_t) {}

    static const zwlr_layer_surface_v1_listener layerListener;
    static const wl_buffer_listener bufferListener;
    static const wl_seat_listener seatListener;
    static const wl_pointer_listener pointerListener;
    static const wl_callback_listener syncListener;
};

const zwlr_layer_surface_v1_listener LayerShellOverlay::Callbacks::layerListener = {
    &Callbacks::configure, &Callbacks::closed};
const wl_buffer_listener LayerShellOverlay::Callbacks::bufferListener = {&Callbacks::released};
const wl_callback_listener LayerShellOverlay::Callbacks::syncListener = {&Callbacks::synced};
const wl_seat_listener LayerShellOverlay::Callbacks::seatListener = {&Callbacks::capabilities, &Callbacks::seatName};
// Entries are positional and must follow the protocol's event order.
const wl_pointer_listener LayerShellOverlay::Callbacks::pointerListener = {&Callbacks::enter, &Callbacks::leave,
    &Callbacks::motion, &Callbacks::button, &Callbacks::axis, &Callbacks::frame, &Callbacks::axisSource,
    &Callbacks::axisStop, &Callbacks::axisDiscrete, &Callbacks::axisValue120};

// Always anchors to the bottom with the gap between the area's and the screen's bottom as margin,
// clamped at zero. Example: screen 0,0 1920x1080, area 760,900 400x100: bottomMargin 80 and
// offCentre (1520+400)-(0+1920) = 0, so only the bottom anchor is set and the compositor centres
// it. With x=100 offCentre is 600-1920 = -1720, so the left anchor and leftMargin 100 are added.
LayerShellOverlay::Placement LayerShellOverlay::placement(const QRect& area, const QRect& screen)
{
    Placement out;
    out.anchor = ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM;
    const int screenBottom = screen.y() + screen.height();
    out.bottomMargin = qMax(0, screenBottom - (area.y() + area.height()));
    // Twice the centres, so that an odd difference of widths still counts as centred.
    const int offCentre = (2 * area.x() + area.width()) - (2 * screen.x() + screen.width());
    // A tolerance of 2 in doubled units is one pixel of real offset.
    if (qAbs(offCentre) > 2) {
        out.anchor |= ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT;
        out.leftMargin = qMax(0, area.x() - screen.x());
    }
    return out;
}

// Checks for the three globals before constructing, then bound() again after binding, since
// binding or the connection can still fail.
std::shared_ptr<LayerShellOverlay> LayerShellOverlay::create(std::shared_ptr<WaylandConnection> connection)
{
    if (!connection || !connection->offers("zwlr_layer_shell_v1") || !connection->offers("wl_shm")
        || !connection->offers("wl_compositor"))
        return nullptr;
    // Built with new because the constructor is private, which make_shared cannot reach.
    std::shared_ptr<LayerShellOverlay> overlay(new LayerShellOverlay(std::move(connection)));
    if (!overlay->bound())
        return nullptr;
    return overlay;
}

LayerShellOverlay::LayerShellOverlay(std::shared_ptr<WaylandConnection> connection)
    : m_connection(std::move(connection))
    , m_restore(new QTimer(this))
{
    m_restore->setSingleShot(true);
    connect(m_restore, &QTimer::timeout, this, &LayerShellOverlay::restore);
    bindGlobals();
}

// Binds the compositor at version 4, shm at 1, the layer shell at 3 and the seat at 5. bound()
// needs only the first three; without a seat or cursor theme the card still shows but gets no
// pointer events or cursor. The broken signal is connected on every bind, including after
// reconnect, which cut the old connection's signals first.
void LayerShellOverlay::bindGlobals()
{
    m_compositor = m_connection->bind<wl_compositor>(&wl_compositor_interface, 4);
    m_shm = m_connection->bind<wl_shm>(&wl_shm_interface, 1);
    m_shell = m_connection->bind<zwlr_layer_shell_v1>(&zwlr_layer_shell_v1_interface, 3);
    m_seat = m_connection->bind<wl_seat>(&wl_seat_interface, 5);
    if (m_seat)
        wl_seat_add_listener(m_seat, &Callbacks::seatListener, this);
    // A null theme name asks libwayland-cursor for the default theme, at size 24.
    if (m_shm)
        m_cursorTheme = wl_cursor_theme_load(nullptr, 24, m_shm);
    connect(m_connection.get(), &WaylandConnection::broken, this, &LayerShellOverlay::connectionLost);
    m_connection->roundtrip();
}

// Nothing can be sent any more: the objects die with the connection and are only forgotten here.
// Events of the lost connection still queued must find none of what they pointed to.
void LayerShellOverlay::connectionLost()
{
    // Made again once the lost connection's signal is over, not from inside its dispatch.
    if (m_surface)
        m_restore->start(0);
    // Clearing user data is what makes every callback return early for this connection's remaining
    // events.
    const auto orphan = [](void* proxy) {
        if (proxy)
            wl_proxy_set_user_data(static_cast<wl_proxy*>(proxy), nullptr);
    };
    orphan(m_layer);
    orphan(m_seat);
    orphan(m_pointer);
    for (const auto& pending : std::as_const(m_pendingOrigins))
        orphan(pending.first);
    if (m_pointerInside) {
        m_pointerInside = false;
        emit pointerLeft();
    }
    m_buttonsHeld = 0;
    m_surface = nullptr;
    m_layer = nullptr;
    m_configured = false;
    m_placement = {};
    m_pendingOrigins.clear();
    // The origin starts from zero again, so the first commit on a new connection whose area is not
    // at the origin queues a sync.
    m_appliedOrigin = QPoint();
    for (Buffer* buffer : std::as_const(m_buffers)) {
        orphan(buffer->buffer);
        buffer->buffer = nullptr;  // its memory is ours to free, the proxy is not
    }
    qDeleteAll(m_buffers);
    m_buffers.clear();
    m_cursorSurface = nullptr;
    m_cursorTheme = nullptr;
    m_pointer = nullptr;
    m_seat = nullptr;
    m_shell = nullptr;
    m_shm = nullptr;
    m_compositor = nullptr;
}

// Connects to the same display name and needs the same three globals as create(). A failure is
// logged only once until a reconnect succeeds, through m_reconnectFailed. The old connection's
// signals to this object are cut before it is replaced, so its broken signal no longer reaches
// connectionLost.
bool LayerShellOverlay::reconnect()
{
    auto connection = WaylandConnection::connectTo(m_connection->displayName());
    if (!connection || !connection->offers("zwlr_layer_shell_v1") || !connection->offers("wl_shm")
        || !connection->offers("wl_compositor")) {
        if (!m_reconnectFailed)
            Log::line(QStringLiteral("[KIV] the card's layer could not be made again; it is tried again with the next image"));
        m_reconnectFailed = true;
        return false;
    }
    m_connection->disconnect(this);
    m_connection = std::move(connection);
    bindGlobals();
    if (!bound())
        return false;
    m_reconnectFailed = false;
    Log::line(QStringLiteral("[KIV] the card's layer made again on a new Wayland connection"));
    return true;
}

// Does nothing when the connection is no longer broken or a new present() already made a surface.
// Otherwise retries every second until reconnect succeeds, then shows the stored image again
// through present(), which also stops the timer.
void LayerShellOverlay::restore()
{
    if (!m_connection->isBroken() || m_surface)
        return;
    if (!reconnect()) {
        m_restore->start(1000);
        return;
    }
    present(m_image, m_area, m_screen, m_inputRegion);
}

LayerShellOverlay::~LayerShellOverlay()
{
    // The last flush may be what finds the connection lost: its loss must not reach the objects
    // destroyed here.
    m_connection->disconnect(this);
    // On a broken connection no request can be sent, so nothing below is destroyed.
    if (m_connection->isBroken())
        return;
    destroySurface();
    // Syncs still out are destroyed so their callbacks never reach a deleted overlay.
    for (const auto& pending : std::as_const(m_pendingOrigins))
        wl_callback_destroy(pending.first);
    qDeleteAll(m_buffers);
    if (m_cursorSurface)
        wl_surface_destroy(m_cursorSurface);
    if (m_cursorTheme)
        wl_cursor_theme_destroy(m_cursorTheme);
    if (m_pointer)
        wl_pointer_release(m_pointer);
    if (m_seat)
        wl_seat_release(m_seat);
    // The layer shell's destroy request exists only from a certain protocol version; an older
    // global is left to go with the connection.
    if (m_shell && zwlr_layer_shell_v1_get_version(m_shell) >= ZWLR_LAYER_SHELL_V1_DESTROY_SINCE_VERSION)
        zwlr_layer_shell_v1_destroy(m_shell);
    if (m_shm)
        wl_shm_destroy(m_shm);
    if (m_compositor)
        wl_compositor_destroy(m_compositor);
    m_connection->flush();
}

// A lost connection still counts: the next image makes it again.
bool LayerShellOverlay::isAvailable() const
{
    return m_connection->isBroken() || bound();
}

bool LayerShellOverlay::bound() const { return m_compositor && m_shm && m_shell && !m_connection->isBroken(); }

// Stores the request before anything can fail, so that configure(), restore() and a later
// reconnect can show it. A null image or empty area returns early and leaves the stored image
// unchanged.
void LayerShellOverlay::present(const QImage& image, const QRect& area, const QRect& screen, const QRegion& inputRegion)
{
    if (image.isNull() || area.isEmpty())
        return;
    m_restore->stop();
    m_image = image;
    m_area = area;
    m_screen = screen;
    m_inputRegion = inputRegion;
    if (m_connection->isBroken() && !reconnect()) {
        m_restore->start(1000);
        return;
    }
    if (!bound())
        return;
    // The device pixel ratio rounded up with a small tolerance, never below 1: 2.0 gives 2, 1.5
    // gives 2 (ceil of 1.49), 1.005 gives 1 (ceil of 0.995).
    m_scale = qMax(1, qCeil(image.devicePixelRatio() - 0.01));
    const Placement wanted = placement(area, screen);
    if (!m_surface && !createSurface())
        return;
    // Anchor and margins are sent only when they change or before the first configure;
    // createSurface clears m_placement so a new surface always gets them. The size is sent every
    // time.
    if (wanted != m_placement || !m_configured) {
        m_placement = wanted;
        zwlr_layer_surface_v1_set_anchor(m_layer, wanted.anchor);
        zwlr_layer_surface_v1_set_margin(m_layer, 0, 0, wanted.bottomMargin, wanted.leftMargin);
    }
    zwlr_layer_surface_v1_set_size(m_layer, area.width(), area.height());
    if (m_configured)
        commitImage();
    else
        wl_surface_commit(m_surface);  // the first commit carries no buffer; configure answers
    m_connection->flush();
}

// Asks for the overlay layer with no output given, leaving the choice of output to the compositor,
// and no keyboard focus. Clearing m_placement makes the next present send anchor and margins.
bool LayerShellOverlay::createSurface()
{
    m_surface = wl_compositor_create_surface(m_compositor);
    if (!m_surface)
        return false;
    m_layer = zwlr_layer_shell_v1_get_layer_surface(
        m_shell, m_surface, nullptr, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "kiv-card");
    zwlr_layer_surface_v1_add_listener(m_layer, &Callbacks::layerListener, this);
    zwlr_layer_surface_v1_set_keyboard_interactivity(m_layer, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    // Other layers' exclusive zones (a panel at the bottom) push the card up, not under them.
    zwlr_layer_surface_v1_set_exclusive_zone(m_layer, 0);
    m_configured = false;
    m_placement = {};
    return true;
}

// Stopping the restore timer keeps a withdrawn card from being shown again after a reconnect.
void LayerShellOverlay::withdraw()
{
    m_restore->stop();
    destroySurface();
    m_connection->flush();
}

// Clears the held count and reports the pointer gone first, so listeners never see the pointer
// inside a surface that no longer exists. Buffers and pending origins are kept for a later
// surface.
void LayerShellOverlay::destroySurface()
{
    m_buttonsHeld = 0;
    if (m_pointerInside) {
        m_pointerInside = false;
        emit pointerLeft();
    }
    if (m_layer)
        zwlr_layer_surface_v1_destroy(m_layer);
    if (m_surface)
        wl_surface_destroy(m_surface);
    m_layer = nullptr;
    m_surface = nullptr;
    m_configured = false;
}

// Drops idle buffers of another size, returns the first idle one left, which is then of the wanted
// size, or makes a new one. Example: a 400x100 area at scale 2 asks 800x200 pixels, stride 3200,
// 640000 bytes.
LayerShellOverlay::Buffer* LayerShellOverlay::freeBuffer(const QSize& pixels)
{
    // Buffers of another size are of no more use once the compositor let go of them.
    for (auto it = m_buffers.begin(); it != m_buffers.end();) {
        if (!(*it)->busy && (*it)->pixels != pixels) {
            delete *it;
            it = m_buffers.erase(it);
        } else {
            ++it;
        }
    }
    for (Buffer* buffer : std::as_const(m_buffers)) {
        if (!buffer->busy)
            return buffer;
    }
    const int stride = pixels.width() * 4;
    const size_t bytes = static_cast<size_t>(stride) * pixels.height();
    // The descriptor is closed on every path; the mapping stays valid after it is closed.
    const int fd = memfd_create("kiv-card", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        close(fd);
        return nullptr;
    }
    void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto* buffer = new Buffer;
    buffer->data = data;
    buffer->bytes = bytes;
    buffer->pixels = pixels;
    // The pool is destroyed right after its one buffer is made; the buffer keeps using the memory.
    wl_shm_pool* pool = wl_shm_create_pool(m_shm, fd, static_cast<int32_t>(bytes));
    buffer->buffer = wl_shm_pool_create_buffer(pool, 0, pixels.width(), pixels.height(), stride, WL_SHM_FORMAT_ARGB8888);
    wl_buffer_add_listener(buffer->buffer, &Callbacks::bufferListener, buffer);
    wl_shm_pool_destroy(pool);
    close(fd);
    m_buffers.append(buffer);
    return buffer;
}

// Returns quietly until the surface exists and is configured; configure() calls it again for the
// first commit.
void LayerShellOverlay::commitImage()
{
    if (!m_surface || !m_configured || m_image.isNull())
        return;
    // The buffer holds whole surface pixels at the chosen scale.
    const QSize pixels = m_area.size() * m_scale;
    Buffer* buffer = freeBuffer(pixels);
    if (!buffer) {
        Log::line(QStringLiteral("[KIV] the card's layer has no memory for its image"));
        return;
    }
    // ARGB8888 is premultiplied, native-endian 32-bit: QImage's ARGB32_Premultiplied.
    QImage target(static_cast<uchar*>(buffer->data), pixels.width(), pixels.height(), pixels.width() * 4,
        QImage::Format_ARGB32_Premultiplied);
    // The image is copied row by row and clipped to the buffer, and the transparent fill covers
    // whatever it does not reach: a 790-pixel-wide image in an 800-pixel buffer leaves the last 10
    // columns clear.
    target.fill(Qt::transparent);
    const QImage source = m_image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int rows = qMin(source.height(), pixels.height());
    const int rowBytes = qMin(source.width(), pixels.width()) * 4;
    for (int y = 0; y < rows; ++y)
        std::memcpy(target.scanLine(y), source.constScanLine(y), rowBytes);

    // The input region is in surface coordinates; an empty region lets every pointer event pass
    // through the card.
    wl_region* input = wl_compositor_create_region(m_compositor);
    for (const QRect& rect : m_inputRegion)
        wl_region_add(input, rect.x(), rect.y(), rect.width(), rect.height());
    wl_surface_set_input_region(m_surface, input);
    wl_region_destroy(input);
    wl_surface_set_buffer_scale(m_surface, m_scale);
    wl_surface_attach(m_surface, buffer->buffer, 0, 0);
    wl_surface_damage(m_surface, 0, 0, m_area.width(), m_area.height());
    buffer->busy = true;
    wl_surface_commit(m_surface);
    // A sync is also queued while earlier ones are out, so origins stay in commit order: with
    // (0,0) applied and (10,0) pending, a commit back at (0,0) still queues one, and the late
    // (10,0) is not the last word.
    if (m_appliedOrigin != m_area.topLeft() || !m_pendingOrigins.isEmpty()) {
        wl_callback* sync = wl_display_sync(m_connection->display());
        wl_callback_add_listener(sync, &Callbacks::syncListener, this);
        m_pendingOrigins.append({sync, m_area.topLeft()});
    }
    m_connection->flush();
}

// During a press the compositor reports against the origin of the press, so that one is used;
// otherwise the last origin a sync confirmed.
QPointF LayerShellOverlay::onScreen(double x, double y) const
{
    return QPointF(m_buttonsHeld > 0 ? m_grabOrigin : m_appliedOrigin) + QPointF(x, y);
}

// Shows the first frame of "left_ptr", or of "default" when the theme lacks it, so an animated
// cursor stays on its first frame. The cursor surface is made once and reused.
void LayerShellOverlay::setCursor(uint32_t serial)
{
    if (!m_pointer || !m_cursorTheme)
        return;
    wl_cursor* cursor = wl_cursor_theme_get_cursor(m_cursorTheme, "left_ptr");
    if (!cursor)
        cursor = wl_cursor_theme_get_cursor(m_cursorTheme, "default");
    if (!cursor || cursor->image_count == 0)
        return;
    wl_cursor_image* image = cursor->images[0];
    wl_buffer* buffer = wl_cursor_image_get_buffer(image);
    if (!buffer)
        return;
    if (!m_cursorSurface)
        m_cursorSurface = wl_compositor_create_surface(m_compositor);
    wl_pointer_set_cursor(m_pointer, serial, m_cursorSurface, static_cast<int32_t>(image->hotspot_x),
        static_cast<int32_t>(image->hotspot_y));
    wl_surface_attach(m_cursorSurface, buffer, 0, 0);
    wl_surface_damage(m_cursorSurface, 0, 0, static_cast<int32_t>(image->width), static_cast<int32_t>(image->height));
    wl_surface_commit(m_cursorSurface);
}
