#include "platform/linux/X11SelectionOwnerWatch.h"

#include "platform/linux/X11DisplayLoss.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>

X11SelectionOwnerWatch::X11SelectionOwnerWatch(QObject* parent)
    : QObject(parent)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return;
    X11DisplayLoss::watch(display);
    int errorBase = 0;
    if (!XFixesQueryExtension(display, &m_eventBase, &errorBase)) {
        XCloseDisplay(display);
        return;
    }
    m_display = display;
    m_clipboard = XInternAtom(display, "CLIPBOARD", False);
    // Every way the owner changes: another SetSelectionOwner, or the owner's window or client gone.
    XFixesSelectSelectionInput(display, DefaultRootWindow(display), m_clipboard,
        XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask
            | XFixesSelectionClientCloseNotifyMask);
    XFlush(display);
    m_notifier = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11SelectionOwnerWatch::readEvents);
}

X11SelectionOwnerWatch::~X11SelectionOwnerWatch()
{
    if (!m_display)
        return;
    delete m_notifier;
    XCloseDisplay(m_display);
}

unsigned long X11SelectionOwnerWatch::owner()
{
    if (!m_display)
        return 0;
    const Window window = XGetSelectionOwner(m_display, m_clipboard);
    // Events that came with the reply wait in Xlib's queue, where the notifier does not see them.
    if (XEventsQueued(m_display, QueuedAlready) > 0)
        QMetaObject::invokeMethod(this, &X11SelectionOwnerWatch::readEvents, Qt::QueuedConnection);
    return window;
}

bool X11SelectionOwnerWatch::isQtWindow(unsigned long window)
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || window == 0)
        return false;
    // The server hands each client its own range of resource ids.
    const xcb_setup_t* setup = xcb_get_setup(x11->connection());
    return (window & ~static_cast<unsigned long>(setup->resource_id_mask)) == setup->resource_id_base;
}

void X11SelectionOwnerWatch::readEvents()
{
    if (!m_display)
        return;
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.type != m_eventBase + XFixesSelectionNotify)
            continue;
        const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        if (notify.selection != m_clipboard)
            continue;
        // The owner is gone with its window or client: the clipboard has none now.
        emit ownerChanged(notify.subtype == XFixesSetSelectionOwnerNotify ? notify.owner : 0);
    }
}
