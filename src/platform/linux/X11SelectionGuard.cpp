#include "platform/linux/X11SelectionGuard.h"

#include "core/Log.h"

#include <QGuiApplication>
#include <QTimer>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

const char guardName[] = "kiv-x11-selection-guard";

xcb_connection_t* qtConnection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t internAtom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply
        = xcb_intern_atom_reply(c, xcb_intern_atom(c, false, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

// A request whose reply nobody waits for: an error (a requestor gone meanwhile) is no warning.
void unchecked(xcb_connection_t* c, xcb_void_cookie_t cookie) { xcb_discard_reply(c, cookie.sequence); }

// Tells the requestor its conversion is done, into `property`, or refused (None).
void notify(xcb_connection_t* c, const xcb_selection_request_event_t& request, xcb_atom_t property)
{
    // An event goes out as 32 bytes, more than the notify's own fields.
    union {
        xcb_selection_notify_event_t notify;
        char bytes[32];
    } answer;
    std::memset(&answer, 0, sizeof answer);
    answer.notify.response_type = XCB_SELECTION_NOTIFY;
    answer.notify.time = request.time;
    answer.notify.requestor = request.requestor;
    answer.notify.selection = request.selection;
    answer.notify.target = request.target;
    answer.notify.property = property;
    unchecked(c, xcb_send_event_checked(c, false, request.requestor, XCB_EVENT_MASK_NO_EVENT, answer.bytes));
    xcb_flush(c);
}

X11SelectionGuard* instance()
{
    return qGuiApp ? static_cast<X11SelectionGuard*>(
                         qGuiApp->findChild<QObject*>(QLatin1String(guardName), Qt::FindDirectChildrenOnly))
                   : nullptr;
}

}  // namespace

struct X11SelectionGuard::Request {
    xcb_selection_request_event_t event;
    bool multiple = false;
    quint32 listType = 0;
    // Target and property, pair after pair: our own copy of what was asked.
    QList<quint32> pairs;
    struct Result {
        bool converted = false;
        quint32 type = 0;
        quint8 format = 8;
        QByteArray data;
    };
    QList<Result> results;
    int pending = 0;
};

X11SelectionGuard::X11SelectionGuard(xcb_connection_t* connection, QObject* parent)
    : QObject(parent)
    , m_connection(connection)
{
    setObjectName(QLatin1String(guardName));
    m_root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    m_multiple = internAtom(connection, "MULTIPLE");
    m_incr = internAtom(connection, "INCR");
    m_clipboard = internAtom(connection, "CLIPBOARD");
    m_converted = internAtom(connection, "_KIV_CONVERTED");
    // As much as one request to change a property carries (Qt's own measure, so that a format Qt
    // sends whole fits one reply).
    const qsizetype request = qsizetype(xcb_get_maximum_request_length(connection)) * 4;
    m_piece = (request - qsizetype(sizeof(xcb_change_property_request_t)) - 4) & ~qsizetype(3);
    QCoreApplication::instance()->installNativeEventFilter(this);
}

void X11SelectionGuard::install()
{
    xcb_connection_t* c = qtConnection();
    if (!c || instance())
        return;
    new X11SelectionGuard(c, qGuiApp);
}

quint32 X11SelectionGuard::askedFor(quint32 window)
{
    const X11SelectionGuard* guard = instance();
    if (!guard)
        return window;
    const auto found = guard->m_conversions.constFind(window);
    return found != guard->m_conversions.constEnd() && found->request ? found->request->event.requestor : window;
}

bool X11SelectionGuard::answering()
{
    const X11SelectionGuard* guard = instance();
    return guard && !guard->m_conversions.isEmpty();
}

bool X11SelectionGuard::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    switch (event->response_type & 0x7f) {
    case XCB_SELECTION_REQUEST:
        return handleRequest(message);
    case XCB_SELECTION_NOTIFY:
        if (!m_conversions.contains(static_cast<const xcb_selection_notify_event_t*>(message)->requestor))
            return false;
        handleConverted(message);
        return true;
    case XCB_PROPERTY_NOTIFY:
        // Qt follows the pieces it sends into our windows by these too.
        handlePropertyChange(message);
        return false;
    case XCB_DESTROY_NOTIFY: {
        // A reader gone takes nothing more.
        const xcb_window_t window = static_cast<const xcb_destroy_notify_event_t*>(message)->window;
        if (m_masks.remove(window))
            m_transfers.removeIf([window](const Transfer& transfer) { return transfer.requestor == window; });
        return false;
    }
    default:
        return false;
    }
}

bool X11SelectionGuard::handleRequest(const void* message)
{
    const auto& event = *static_cast<const xcb_selection_request_event_t*>(message);
    if (m_conversions.contains(event.requestor)) {
        // Ours, for Qt to convert; a list in our window is none we wrote.
        if (event.target != m_multiple)
            return false;
        notify(m_connection, event, XCB_NONE);
        return true;
    }
    if (event.selection != m_clipboard && event.selection != XCB_ATOM_PRIMARY)
        return false;
    dropQuietConversions();
    auto request = std::make_shared<Request>();
    request->event = event;
    if (event.target == m_multiple) {
        request->multiple = true;
        // The list is read once, and no more of it than is ever answered: a longer one is refused
        // unread, and a client that rewrites it meanwhile changes nothing here.
        xcb_get_property_reply_t* reply = event.property == XCB_NONE
            ? nullptr
            : xcb_get_property_reply(m_connection,
                  xcb_get_property(m_connection, false, event.requestor, event.property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                      maxPairs * 2),
                  nullptr);
        const int atoms = reply && reply->format == 32 ? xcb_get_property_value_length(reply) / 4 : 0;
        if (reply && reply->type != XCB_NONE && reply->bytes_after == 0 && atoms > 0 && atoms % 2 == 0) {
            request->listType = reply->type;
            const auto* values = static_cast<const quint32*>(xcb_get_property_value(reply));
            request->pairs = QList<quint32>(values, values + atoms);
        }
        std::free(reply);
        if (request->pairs.isEmpty()) {
            notify(m_connection, event, XCB_NONE);
            return true;
        }
    } else {
        // An obsolete client names no property: the target's name stands for it.
        request->pairs = {event.target, event.property == XCB_NONE ? event.target : event.property};
    }
    const int count = int(request->pairs.size() / 2);
    request->results.resize(count);
    request->pending = count;
    for (int pair = 0; pair < count; ++pair) {
        const quint32 target = request->pairs[2 * pair];
        if (target == XCB_NONE || target == m_multiple || request->pairs[2 * pair + 1] == XCB_NONE)
            --request->pending;
        else
            convert(request, pair, event.owner);
    }
    if (request->pending == 0)
        answer(*request);
    return true;
}

void X11SelectionGuard::convert(const std::shared_ptr<Request>& request, int pair, quint32 owner)
{
    // A window for each conversion: Qt keeps one transfer in pieces per window.
    const xcb_window_t window = xcb_generate_id(m_connection);
    const quint32 values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, m_root, -1, -1, 1, 1, 0,
        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    Conversion conversion;
    conversion.request = request;
    conversion.pair = pair;
    conversion.target = request->pairs[2 * pair];
    conversion.quiet = QDeadlineTimer(transferLimit * 2);
    m_conversions.insert(window, conversion);
    // The same question, asked of Qt for our window: it reaches this filter again and goes on to Qt.
    union {
        xcb_selection_request_event_t ask;
        char bytes[32];
    } ask;
    std::memset(&ask, 0, sizeof ask);
    ask.ask.response_type = XCB_SELECTION_REQUEST;
    ask.ask.time = request->event.time;
    ask.ask.owner = owner;
    ask.ask.requestor = window;
    ask.ask.selection = request->event.selection;
    ask.ask.target = conversion.target;
    ask.ask.property = m_converted;
    xcb_send_event(m_connection, false, owner, XCB_EVENT_MASK_NO_EVENT, ask.bytes);
    xcb_flush(m_connection);
}

bool X11SelectionGuard::readProperty(
    quint32 window, quint32 property, bool remove, quint32& type, quint8& format, QByteArray& data)
{
    // No more than one request carries: Qt writes no more at once.
    const quint32 words = quint32(m_piece / 4 + 16);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(m_connection,
        xcb_get_property(m_connection, remove, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr);
    const bool read = reply && reply->type != XCB_NONE && reply->bytes_after == 0;
    if (read) {
        type = reply->type;
        format = reply->format ? reply->format : 8;
        data = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    }
    std::free(reply);
    return read;
}

void X11SelectionGuard::handleConverted(const void* message)
{
    const auto& event = *static_cast<const xcb_selection_notify_event_t*>(message);
    const auto found = m_conversions.find(event.requestor);
    if (event.target != found->target)
        return;  // not the answer to our question
    if (event.property == XCB_NONE) {
        finishConversion(event.requestor, false);
        return;
    }
    quint32 type = 0;
    quint8 format = 8;
    QByteArray data;
    // Taken off our window as read: a marker of pieces taken asks Qt for the first.
    if (!readProperty(event.requestor, m_converted, true, type, format, data)) {
        finishConversion(event.requestor, false);
        return;
    }
    if (type == m_incr) {
        found->pulling = true;
        found->quiet = QDeadlineTimer(transferLimit * 2);
        return;
    }
    found->type = type;
    found->format = format;
    found->data = data;
    finishConversion(event.requestor, true);
}

void X11SelectionGuard::handlePropertyChange(const void* message)
{
    const auto& event = *static_cast<const xcb_property_notify_event_t*>(message);
    if (event.state == XCB_PROPERTY_NEW_VALUE) {
        const auto found = m_conversions.find(event.window);
        if (found == m_conversions.end() || !found->pulling || event.atom != m_converted)
            return;
        quint32 type = 0;
        quint8 format = 8;
        QByteArray piece;
        if (!readProperty(event.window, m_converted, true, type, format, piece)) {
            finishConversion(event.window, false);
            return;
        }
        if (piece.isEmpty()) {
            finishConversion(event.window, true);
            return;
        }
        found->type = type;
        found->format = format;
        found->data += piece;
        found->quiet = QDeadlineTimer(transferLimit * 2);
        return;
    }
    // A reader took a piece: the next goes up.
    for (Transfer& transfer : m_transfers) {
        if (transfer.requestor == event.window && transfer.property == event.atom) {
            sendPiece(transfer);
            break;
        }
    }
}

void X11SelectionGuard::finishConversion(quint32 window, bool converted)
{
    const auto found = m_conversions.find(window);
    if (found == m_conversions.end())
        return;
    const Conversion conversion = *found;
    m_conversions.erase(found);
    xcb_destroy_window(m_connection, window);
    Request::Result& result = conversion.request->results[conversion.pair];
    result.converted = converted;
    result.type = conversion.type;
    result.format = conversion.format;
    result.data = conversion.data;
    if (--conversion.request->pending == 0)
        answer(*conversion.request);
}

void X11SelectionGuard::answer(Request& request)
{
    const xcb_window_t requestor = request.event.requestor;
    bool refusedAny = false;
    bool servedFirst = false;
    for (int pair = 0; pair < request.results.size(); ++pair) {
        const Request::Result& result = request.results[pair];
        const quint32 property = request.pairs[2 * pair + 1];
        bool served = result.converted;
        if (served && result.data.size() > m_piece) {
            served = startTransfer(requestor, property, result.type, result.format, result.data);
        } else if (served) {
            const int unit = result.format / 8;
            unchecked(m_connection,
                xcb_change_property_checked(m_connection, XCB_PROP_MODE_REPLACE, requestor, property, result.type,
                    result.format, quint32(result.data.size() / unit), result.data.constData()));
        }
        if (!served)
            request.pairs[2 * pair + 1] = XCB_NONE;
        refusedAny = refusedAny || !served;
        if (pair == 0)
            servedFirst = served;
    }
    if (request.multiple) {
        // What could not be converted is marked None in the list.
        if (refusedAny)
            unchecked(m_connection,
                xcb_change_property_checked(m_connection, XCB_PROP_MODE_REPLACE, requestor, request.event.property,
                    request.listType, 32, quint32(request.pairs.size()), request.pairs.constData()));
        notify(m_connection, request.event, request.event.property);
    } else {
        notify(m_connection, request.event, servedFirst ? request.pairs[1] : XCB_NONE);
    }
}

bool X11SelectionGuard::startTransfer(
    quint32 requestor, quint32 property, quint32 type, quint8 format, const QByteArray& data)
{
    if (!m_masks.contains(requestor)) {
        xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(
            m_connection, xcb_get_window_attributes(m_connection, requestor), nullptr);
        if (!reply)
            return false;  // gone already
        const quint32 before = reply->your_event_mask;
        std::free(reply);
        m_masks.insert(requestor, before);
        // Each piece taken, and the window's end; what we followed on it before stays followed.
        const quint32 mask = before | XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        unchecked(m_connection, xcb_change_window_attributes_checked(m_connection, requestor, XCB_CW_EVENT_MASK, &mask));
    }
    // A second request for the same property starts over.
    for (qsizetype i = 0; i < m_transfers.size(); ++i) {
        if (m_transfers[i].requestor == requestor && m_transfers[i].property == property) {
            m_transfers.removeAt(i);
            break;
        }
    }
    if (m_transfers.size() >= maxTransfers) {
        const auto oldest = std::min_element(m_transfers.begin(), m_transfers.end(),
            [](const Transfer& a, const Transfer& b) { return a.quiet.deadline() < b.quiet.deadline(); });
        Log::line(QStringLiteral("[KIV-PASTE] too many applications read our clipboard in pieces at once; "
                                 "gave up on the one that took a piece least lately"));
        endTransfer(oldest - m_transfers.begin());
    }
    Transfer transfer;
    transfer.requestor = requestor;
    transfer.property = property;
    transfer.type = type;
    transfer.format = format;
    transfer.data = data;
    // Readers of the same format share one copy of it.
    for (const Transfer& other : std::as_const(m_transfers)) {
        if (other.data.size() == data.size() && other.data == data) {
            transfer.data = other.data;
            break;
        }
    }
    transfer.quiet = QDeadlineTimer(transferLimit);
    const quint32 size = quint32(std::min<qsizetype>(data.size(), 0xffffffff));
    unchecked(m_connection,
        xcb_change_property_checked(m_connection, XCB_PROP_MODE_REPLACE, requestor, property, m_incr, 32, 1, &size));
    m_transfers.append(transfer);
    return true;
}

void X11SelectionGuard::sendPiece(Transfer& transfer)
{
    transfer.quiet.setRemainingTime(transferLimit);
    const qsizetype bytes = std::min(transfer.data.size() - transfer.offset, m_piece);
    const int unit = transfer.format / 8;
    // After the last piece an empty one marks the end.
    unchecked(m_connection,
        xcb_change_property_checked(m_connection, XCB_PROP_MODE_REPLACE, transfer.requestor, transfer.property,
            transfer.type, transfer.format, quint32(bytes / unit), transfer.data.constData() + transfer.offset));
    xcb_flush(m_connection);
    transfer.offset += bytes;
    if (bytes == 0)
        endTransfer(&transfer - m_transfers.data());
}

void X11SelectionGuard::endTransfer(qsizetype index)
{
    const quint32 requestor = m_transfers[index].requestor;
    m_transfers.removeAt(index);
    for (const Transfer& other : std::as_const(m_transfers))
        if (other.requestor == requestor)
            return;
    if (const auto found = m_masks.find(requestor); found != m_masks.end()) {
        const quint32 before = *found;
        m_masks.erase(found);
        unchecked(m_connection, xcb_change_window_attributes_checked(m_connection, requestor, XCB_CW_EVENT_MASK, &before));
        xcb_flush(m_connection);
    }
}

void X11SelectionGuard::dropQuietConversions()
{
    // Qt converts at once, and sends its pieces to us as fast as we take them: one that stops is
    // a conversion Qt gave up.
    QList<quint32> quiet;
    for (auto it = m_conversions.cbegin(); it != m_conversions.cend(); ++it)
        if (it->quiet.hasExpired())
            quiet << it.key();
    for (const quint32 window : quiet)
        finishConversion(window, false);
}

void X11SelectionGuard::finishTransfers()
{
    X11SelectionGuard* guard = instance();
    if (!guard)
        return;
    const QDeadlineTimer cap(finishLimit);
    // Our own time since the event loop ended was no reader's pause.
    for (Transfer& transfer : guard->m_transfers)
        transfer.quiet.setRemainingTime(transferLimit);
    for (Conversion& conversion : guard->m_conversions)
        conversion.quiet.setRemainingTime(transferLimit);
    // Wakes the loop below when no reader takes anything.
    QTimer wake;
    wake.setSingleShot(true);
    for (;;) {
        guard->dropQuietConversions();
        qint64 wait = -1;
        for (qsizetype i = 0; i < guard->m_transfers.size();) {
            const Transfer& transfer = guard->m_transfers[i];
            // The root window is every client's: what goes on there says nothing of a reader.
            if (transfer.requestor == guard->m_root) {
                guard->endTransfer(i);
                continue;
            }
            if (transfer.quiet.hasExpired()) {
                Log::line(QStringLiteral("[KIV-PASTE] an application stopped taking our clipboard's pieces; "
                                         "gave up on it"));
                guard->endTransfer(i);
                continue;
            }
            const qint64 left = transfer.quiet.remainingTime();
            wait = wait < 0 ? left : std::min(wait, left);
            ++i;
        }
        for (const Conversion& conversion : std::as_const(guard->m_conversions)) {
            const qint64 left = conversion.quiet.remainingTime();
            wait = wait < 0 ? left : std::min(wait, left);
        }
        if (wait < 0)
            return;
        if (cap.hasExpired()) {
            Log::line(QStringLiteral("[KIV-PASTE] %1 application(s) still read our clipboard in pieces after %2 s; "
                                     "gave up on them")
                          .arg(guard->m_transfers.size())
                          .arg(finishLimit.count() / 1000));
            while (!guard->m_transfers.isEmpty())
                guard->endTransfer(guard->m_transfers.size() - 1);
            return;
        }
        wake.start(int(std::min(wait, cap.remainingTime())));
        // Only the display's events and timers: nothing new is taken on while ending.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeSocketNotifiers
                                        | QEventLoop::ExcludeUserInputEvents);
    }
}
