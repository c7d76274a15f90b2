#include "platform/linux/QtPasteboard.h"

#include "core/Log.h"
#include "platform/linux/ClipboardKeeper.h"
#include "platform/linux/X11SelectionGuard.h"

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

// Whether this process is reading our contents for itself (a snapshot, a hand-on): no paste.
bool readingForOurselves = false;

// The client bits of our own connection's windows.
quint32 ourClient()
{
    xcb_connection_t* c = qtConnection();
    return c ? xcb_get_setup(c)->resource_id_base & ~xcb_get_setup(c)->resource_id_mask : 0;
}

// Our contents on the clipboard. Other clients read them through our selection server; a read
// here in the process is a field of our own window pasting them, unless it is the server making
// its copy or Kiv's own snapshot.
class TrackedMimeData : public QMimeData {
public:
    explicit TrackedMimeData(std::shared_ptr<QtPasteboard::Reads> reads)
        : m_reads(std::move(reads))
    {
    }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override
    {
        if (!readingForOurselves && !X11SelectionGuard::makingItsCopy()) {
            m_reads->taken = true;
            m_reads->clients.insert(ourClient());
        }
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    std::shared_ptr<QtPasteboard::Reads> m_reads;
};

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
    X11SelectionGuard::install();
    // Every read by another client is one our own server answered; Kiv's own reads in this
    // process are none.
    m_readWatch = X11SelectionGuard::watchClipboardReads([this](quint32 requestor) {
        if (!m_wroteLast)
            return;
        m_reads->taken = true;
        if (xcb_connection_t* c = qtConnection())
            m_reads->clients.insert(requestor & ~xcb_get_setup(c)->resource_id_mask);
    });
}

QtPasteboard::~QtPasteboard() { X11SelectionGuard::unwatchClipboardReads(m_readWatch); }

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
    readingForOurselves = true;
    const auto done = qScopeGuard([] { readingForOurselves = false; });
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
    auto* mime = new TrackedMimeData(m_reads);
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
    auto* mime = new TrackedMimeData(m_reads);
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
    X11SelectionGuard::beginEnding();
    const auto finish = qScopeGuard([] { X11SelectionGuard::finishTransfers(); });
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
