#include "platform/linux/QtPasteboard.h"

#include "core/Log.h"
#include "platform/linux/ClipboardKeeper.h"
#include "platform/linux/X11SelectionGuard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QAbstractNativeEventFilter>
#include <QScopeGuard>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {
xcb_connection_t* qtConnection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The window of the latest selection request on Qt's connection: Qt answers it right after
// native filters have seen it, so a read of our data while it does so is that window's client's.
class SelectionRequests : public QAbstractNativeEventFilter {
public:
    // Once per application, from the first clipboard on X11 on.
    static void install()
    {
        if (instance || !qtConnection())
            return;
        instance = new SelectionRequests;
        QCoreApplication::instance()->installNativeEventFilter(instance);
    }
    static inline SelectionRequests* instance = nullptr;
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType == "xcb_generic_event_t"
            && (static_cast<const xcb_generic_event_t*>(message)->response_type & 0x7f) == XCB_SELECTION_REQUEST)
            requestor = static_cast<const xcb_selection_request_event_t*>(message)->requestor;
        return false;
    }
    quint32 requestor = 0;
};

// Our contents on the clipboard; notes when an application asks for their data, and which.
class TrackedMimeData : public QMimeData {
public:
    explicit TrackedMimeData(std::shared_ptr<QtPasteboard::Reads> reads)
        : m_reads(std::move(reads))
    {
        *m_reads = {};
    }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override
    {
        m_reads->taken = true;
        const quint32 requestor
            = SelectionRequests::instance ? X11SelectionGuard::askedFor(SelectionRequests::instance->requestor) : 0;
        if (!m_reads->requestors.contains(requestor))
            m_reads->requestors.append(requestor);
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
    SelectionRequests::install();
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

// Read, and the answer gone out: a reader still waiting for it must not be asked anything
// synchronously.
bool QtPasteboard::contentsTaken() { return m_reads->taken && !X11SelectionGuard::answering(); }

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
    bool unnamed = false;
    for (const quint32 requestor : m_reads->requestors) {
        if (requestor == 0)
            unnamed = true;
        else if ((requestor & ~mask) == (*focused & ~mask))
            return Reader::focused;
    }
    return unnamed ? Reader::unknown : Reader::others;
}

void QtPasteboard::handOnAtExit()
{
    // Pastes in pieces under way are served to their end, after the keeper has taken the next
    // ones: a reader cut off would take the part for the whole.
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
