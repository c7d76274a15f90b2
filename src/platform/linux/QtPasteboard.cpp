#include "platform/linux/QtPasteboard.h"

#include "core/Log.h"
#include "platform/linux/ClipboardKeeper.h"
#include "platform/linux/X11SelectionServer.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QScopeGuard>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {
xcb_connection_t* qtConnection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The window that has the focus: the window manager's active window, else the X input focus.
std::optional<quint32> focusedWindow(xcb_connection_t* c)
{
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen)
        return std::nullopt;
    const char name[] = "_NET_ACTIVE_WINDOW";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, true, sizeof name - 1, name), nullptr);
    const xcb_atom_t active = atom ? atom->atom : XCB_NONE;
    std::free(atom);
    if (active != XCB_NONE) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            c, xcb_get_property(c, false, screen->root, active, XCB_ATOM_WINDOW, 0, 1), nullptr);
        const quint32 window = reply && xcb_get_property_value_length(reply) == 4
                                   ? *static_cast<const quint32*>(xcb_get_property_value(reply))
                                   : 0;
        std::free(reply);
        if (window != XCB_NONE)
            return window;
    }
    xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const quint32 window = focus ? focus->focus : 0;
    std::free(focus);
    // None or PointerRoot: no window has it.
    if (window <= 1 || window == screen->root)
        return std::nullopt;
    return window;
}
}  // namespace

QtPasteboard::QtPasteboard(X11SelectionReader::Limits limits)
    : m_clipboard(QGuiApplication::clipboard())
    , m_reader(std::make_unique<X11SelectionReader>(limits))
{
    X11SelectionServer::install();
    // A paste is a read of the CLIPBOARD that was served: by another client through our server,
    // or by a field of our own window in this process. A read of PRIMARY, or a refused request,
    // is none.
    m_readWatch = X11SelectionServer::watchReads([this](const X11SelectionServer::Read& read) {
        if (!m_wroteLast || read.selection != QClipboard::Clipboard || !read.served)
            return;
        m_reads->taken = true;
        xcb_connection_t* c = qtConnection();
        m_reads->clients.insert(c ? read.requestor & ~xcb_get_setup(c)->resource_id_mask : read.requestor);
    });
}

QtPasteboard::~QtPasteboard() { X11SelectionServer::unwatchReads(m_readWatch); }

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
    m_shortfall = Shortfall::none;
    if (!m_clipboard)
        return {};
    if (m_reader->isAvailable() && !m_clipboard->ownsClipboard()) {
        X11SelectionReader::Snapshot snapshot = m_reader->read();
        m_shortfall = snapshot.shortfall;
        if (snapshot.item.formats.isEmpty())
            return {};
        return {snapshot.item};
    }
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
        // Our own contents read for ourselves: no paste.
        const auto* own = dynamic_cast<const SelectionContents*>(current);
        QByteArray data = own ? own->ownData(format) : current->data(format);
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
    m_clipboard->clear(QClipboard::Clipboard);
    m_wroteLast = false;
    m_handOn = false;
}

void QtPasteboard::writeItems(const QList<PasteboardItem>& items)
{
    if (!m_clipboard || items.isEmpty())
        return;
    // The X11 selection holds one item; the first is the one a paste takes.
    m_reads = std::make_shared<Reads>();
    auto* mime = new SelectionContents(QClipboard::Clipboard);
    for (const auto& [format, data] : items.first().formats)
        mime->setData(format, data);
    m_clipboard->setMimeData(mime, QClipboard::Clipboard);
    m_wroteLast = true;
    m_handOn = outlivesKiv(items.first());
}

bool QtPasteboard::setString(const QString& text)
{
    if (!m_clipboard)
        return false;
    m_reads = std::make_shared<Reads>();
    auto* mime = new SelectionContents(QClipboard::Clipboard);
    mime->setText(text);
    m_clipboard->setMimeData(mime, QClipboard::Clipboard);
    m_wroteLast = true;
    m_handOn = false;
    return true;
}

bool QtPasteboard::holdsOurContents()
{
    return m_clipboard && m_wroteLast && m_clipboard->ownsClipboard();
}

// A read is answered as it is counted: the reader waits for nothing more of ours.
bool QtPasteboard::contentsTaken() { return m_reads->taken; }

Pasteboard::Reader QtPasteboard::contentsReader()
{
    if (!m_reads->taken)
        return Reader::none;
    xcb_connection_t* c = qtConnection();
    const std::optional<quint32> focused = c ? focusedWindow(c) : std::nullopt;
    if (!focused)
        return Reader::unknown;
    // Every window of one client shares the bits outside the server's resource mask.
    const quint32 mask = xcb_get_setup(c)->resource_id_mask;
    return m_reads->clients.contains(*focused & ~mask) ? Reader::focused : Reader::others;
}

void QtPasteboard::handOnAtExit()
{
    // Pastes in pieces under way are served to their end, after the keeper has taken the next
    // ones: a reader cut off would take the part for the whole.
    X11SelectionServer::beginEnding();
    const auto finish = qScopeGuard([] { X11SelectionServer::finishTransfers(); });
    // The keeper serves an X11 selection; what Qt's Wayland clipboard holds goes with us.
    if (!m_handOn || QGuiApplication::platformName() != QLatin1String("xcb") || !holdsOurContents())
        return;
    if (m_reader->clipboardManagerRuns()) {
        Log::line(QStringLiteral("[KIV-PASTE] the clipboard goes to the desktop's clipboard manager"));
        return;
    }
    const QList<PasteboardItem> contents = items();
    if (contents.isEmpty() || !outlivesKiv(contents.first()))
        return;
    ClipboardKeeper::handOn(ClipboardKeeper::Display::x11, contents.first().formats);
}
