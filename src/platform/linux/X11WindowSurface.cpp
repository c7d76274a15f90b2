/*
 * Implements the window surface for X11 over a private Xlib connection that the constructor opens
 * and the destructor closes. When the connection fails, each method does nothing, and the
 * compositing check reports false. The compositing check asks whether anyone owns the screen's
 * compositing-manager selection. Input regions are sent as SHAPE input rectangles in physical
 * pixels. Workspace placement is written as a window property.
 */
#include "platform/linux/X11WindowSurface.h"

#include "core/Log.h"
#include "platform/linux/X11DisplayLoss.h"

#include <QWindow>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <vector>

X11WindowSurface::X11WindowSurface(const QByteArray& displayName)
{
    // An empty name passes nullptr, so Xlib connects to the display named by the DISPLAY
    // environment variable.
    m_display = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!m_display)
        return;
    // The connection is registered with X11DisplayLoss as soon as it opens, before any other
    // request is made on it.
    X11DisplayLoss::watch(m_display);
    int eventBase = 0;
    int errorBase = 0;
    // The event and error bases are not used afterwards. Only the yes/no answer matters, because
    // it gates setInputRegion.
    m_hasShape = XShapeQueryExtension(m_display, &eventBase, &errorBase);
    if (!m_hasShape)
        Log::line(QStringLiteral("[KIV] the X server has no SHAPE extension: the card takes clicks on its margin"));
}

X11WindowSurface::~X11WindowSurface()
{
    if (m_display)
        XCloseDisplay(m_display);
}

bool X11WindowSurface::hasCompositingManager()
{
    if (!m_display)
        return false;
    // For example, screen 0 gives "_NET_WM_CM_S0". Passing False to XInternAtom creates the atom
    // if the server lacks it, so the lookup itself cannot fail for a missing name.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(m_display));
    const Atom selection = XInternAtom(m_display, name.constData(), False);
    return XGetSelectionOwner(m_display, selection) != None;
}

void X11WindowSurface::setInputRegion(QWindow* window, const QRegion& region)
{
    if (!m_display || !m_hasShape || !window)
        return;
    const auto id = static_cast<::Window>(window->winId());
    if (region.isEmpty()) {
        // No input shape: the whole window takes input again.
        XShapeCombineMask(m_display, id, ShapeInput, 0, 0, None, ShapeSet);
    } else {
        // The QRegion is in device-independent pixels and X wants physical ones. With a ratio of
        // 2, the rect (10,5,100,40) becomes (20,10,200,80).
        const qreal ratio = window->devicePixelRatio();
        std::vector<XRectangle> rects;
        for (const QRect& r : region) {
            const QRect p(qRound(r.x() * ratio), qRound(r.y() * ratio), qRound(r.width() * ratio),
                qRound(r.height() * ratio));
            rects.push_back({static_cast<short>(p.x()), static_cast<short>(p.y()),
                static_cast<unsigned short>(p.width()), static_cast<unsigned short>(p.height())});
        }
        // ShapeSet replaces any earlier input shape instead of adding to it. Unsorted makes no
        // ordering promise about the rectangles.
        XShapeCombineRectangles(m_display, id, ShapeInput, 0, 0, rects.data(), static_cast<int>(rects.size()),
            ShapeSet, Unsorted);
    }
    // Nothing else on this private connection would push the queued request out, so it is flushed
    // here.
    XFlush(m_display);
}

void X11WindowSurface::setOnAllWorkspaces(QWindow* window)
{
    if (!m_display || !window)
        return;
    // Xlib takes 32-bit-format property data as an array of long, which is why a long holds the
    // value.
    const long all = 0xFFFFFFFF;
    XChangeProperty(m_display, static_cast<::Window>(window->winId()), XInternAtom(m_display, "_NET_WM_DESKTOP", False),
        XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&all), 1);
    XFlush(m_display);
}
