#include "platform/linux/QtPasteboard.h"

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QWindow>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace {
// Our contents on the clipboard; notes when an application asks for their data.
class TrackedMimeData : public QMimeData {
public:
    explicit TrackedMimeData(std::shared_ptr<bool> taken)
        : m_taken(std::move(taken))
    {
        *m_taken = false;
    }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override
    {
        *m_taken = true;
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    std::shared_ptr<bool> m_taken;
};
}  // namespace

namespace {
// Sees the property change we make on our probe window go by.
class PropertyChangeFilter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY
            && reinterpret_cast<const xcb_property_notify_event_t*>(event)->window == window)
            seen = true;
        return false;
    }
    xcb_window_t window = 0;
    bool seen = false;
};
}  // namespace

// X11 gives the selection only to a request stamped no earlier than the current owner's. Qt stamps
// its request with the last event time it saw, which in a program without focused windows may be
// long ago: the server then keeps the other owner and a paste would insert the old contents. A
// property change on a window of ours brings a fresh server time in before we write.
void QtPasteboard::refreshServerTime()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->display())
        return;
    if (!m_probe) {
        m_probe = std::make_unique<QWindow>();
        m_probe->setFlags(Qt::Tool);
        m_probe->create();
    }
    Display* display = x11->display();
    PropertyChangeFilter filter;
    filter.window = xcb_window_t(m_probe->winId());
    QCoreApplication::instance()->installNativeEventFilter(&filter);
    const Atom atom = XInternAtom(display, "_KIV_TIMESTAMP", False);
    XChangeProperty(display, Window(m_probe->winId()), atom, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(display);
    QDeadlineTimer deadline(500);
    while (!filter.seen && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    QCoreApplication::instance()->removeNativeEventFilter(&filter);
}

QtPasteboard::QtPasteboard()
    : m_clipboard(QGuiApplication::clipboard())
{
}

QtPasteboard::~QtPasteboard() = default;

bool QtPasteboard::isProtocolFormat(const QString& format)
{
    static const QStringList protocol = {
        QStringLiteral("TARGETS"),
        QStringLiteral("TIMESTAMP"),
        QStringLiteral("MULTIPLE"),
        QStringLiteral("SAVE_TARGETS"),
        QStringLiteral("DELETE"),
        QStringLiteral("INCR"),
        // Qt's own image stand-in, made from the real image formats when read.
        QStringLiteral("application/x-qt-image"),
    };
    return protocol.contains(format);
}

QList<PasteboardItem> QtPasteboard::items()
{
    if (!m_clipboard)
        return {};
    const QMimeData* mime = m_clipboard->mimeData(QClipboard::Clipboard);
    if (!mime)
        return {};
    PasteboardItem item;
    const QStringList formats = mime->formats();
    for (const QString& format : formats) {
        if (isProtocolFormat(format))
            continue;
        // The owner may have gone meanwhile: every read asks again, and a failed one is skipped.
        const QMimeData* current = m_clipboard->mimeData(QClipboard::Clipboard);
        if (!current)
            break;
        QByteArray data = current->data(format);
        if (data.isNull() && !current->hasFormat(format))
            continue;
        item.setData(format, data);
    }
    if (item.formats.isEmpty())
        return {};
    return {item};
}

void QtPasteboard::clearContents()
{
    if (!m_clipboard)
        return;
    refreshServerTime();
    m_clipboard->clear(QClipboard::Clipboard);
    m_wroteLast = false;
}

void QtPasteboard::writeItems(const QList<PasteboardItem>& items)
{
    if (!m_clipboard || items.isEmpty())
        return;
    // The X11 selection holds one item; the first is the one a paste takes.
    m_taken = std::make_shared<bool>(false);
    auto* mime = new TrackedMimeData(m_taken);
    for (const auto& [format, data] : items.first().formats)
        mime->setData(format, data);
    m_clipboard->setMimeData(mime, QClipboard::Clipboard);
    m_wroteLast = true;
}

void QtPasteboard::setString(const QString& text)
{
    if (!m_clipboard)
        return;
    m_taken = std::make_shared<bool>(false);
    auto* mime = new TrackedMimeData(m_taken);
    mime->setText(text);
    m_clipboard->setMimeData(mime, QClipboard::Clipboard);
    m_wroteLast = true;
}

bool QtPasteboard::holdsOurContents()
{
    return m_clipboard && m_wroteLast && m_clipboard->ownsClipboard();
}

bool QtPasteboard::contentsTaken() { return *m_taken; }
