/*
 * Serves the CLIPBOARD and PRIMARY selections from a native event filter on Qt's XCB connection,
 * answering each SelectionRequest itself so that Qt never sees it. For each selection an Owned
 * record follows Qt's QMimeData while Qt owns it; build turns its formats into Offers, and bytesOf
 * makes each offer's bytes once and keeps them for every later reader. handleRequest answers one
 * target or a MULTIPLE list through put, which writes small data whole and passes large data to
 * startTransfer. step then drives each transfer in pieces through SelectionTransfer, fed by
 * PropertyNotify, selection loss and idle deadlines. The static entry points find the guard as a
 * named child of the application, so they act only after install has created it.
 */
#include "platform/linux/X11SelectionGuard.h"

#include "core/Log.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// The object name that instance() looks up among the application's direct children; install
// creates the only object carrying it.
const char guardName[] = "kiv-x11-selection-guard";

// Process-wide limits, read each time a deadline is set, so setTimeLimitsForTest affects every
// deadline set after it, including those of transfers already under way.
std::chrono::milliseconds idleAllowed = X11SelectionGuard::idleLimit;
std::chrono::milliseconds endingIdleAllowed = X11SelectionGuard::endingIdleLimit;

// Null when there is no GUI application or Qt is not on X11; install then does nothing.
xcb_connection_t* qtConnection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// A blocking round trip to the server; on a failed reply the atom is XCB_NONE, and callers such as
// offer skip None.
xcb_atom_t internAtom(xcb_connection_t* c, const QByteArray& name)
{
    xcb_intern_atom_reply_t* reply
        = xcb_intern_atom_reply(c, xcb_intern_atom(c, false, uint16_t(name.size()), name.constData()), nullptr);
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
        // The union pads the event to the 32 bytes that xcb_send_event sends.
        xcb_selection_notify_event_t notify;
        char bytes[32];
    } answer;
    // Zeroed so that the padding and unused fields go out as zeros.
    std::memset(&answer, 0, sizeof answer);
    answer.notify.response_type = XCB_SELECTION_NOTIFY;
    answer.notify.time = request.time;
    answer.notify.requestor = request.requestor;
    answer.notify.selection = request.selection;
    answer.notify.target = request.target;
    answer.notify.property = property;
    // Sent to the requestor's own window with no event mask, so only that window's creator
    // receives it.
    unchecked(c, xcb_send_event_checked(c, false, request.requestor, XCB_EVENT_MASK_NO_EVENT, answer.bytes));
    // Flushed at once, because the requestor blocks until this notify arrives.
    xcb_flush(c);
}

// The length the server takes is counted in units of `format`: 32 bytes of format 32 are 8 items,
// and 8 bytes of format 16 are 4.
void replace(xcb_connection_t* c, quint32 window, quint32 property, quint32 type, quint8 format, const char* data,
    qsizetype bytes)
{
    unchecked(c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, window, property, type, format,
                     quint32(bytes / (format / 8)), data));
}

// XFixes' SelectionNotify, as the protocol lays it out (Qt asks for these on the root window).
struct XfixesSelectionNotify {
    // Copied out of the event with memcpy instead of cast, so the fields are read at the offsets
    // listed here.
    quint8 responseType;
    quint8 subtype;
    quint16 sequence;
    quint32 window;
    quint32 owner;
    quint32 selection;
    quint32 timestamp;
    quint32 selectionTimestamp;
};

// Index 0 is CLIPBOARD and index 1 is PRIMARY, the order of m_selections and m_owned.
QClipboard::Mode modeOf(int selection) { return selection == 0 ? QClipboard::Clipboard : QClipboard::Selection; }

// Whether Qt holds the selection in this process; asks nothing of the server.
bool qtOwns(const QClipboard* clipboard, int selection)
{
    // Relies on Qt's own bookkeeping in this process, with no round trip to the server.
    return clipboard && (selection == 0 ? clipboard->ownsClipboard() : clipboard->ownsSelection());
}

}  // namespace

// The order matters: the atoms and the XFixes event base are set before the first request can
// arrive, and the filter is installed last.
X11SelectionGuard::X11SelectionGuard(xcb_connection_t* connection, OnLoss onLoss, QObject* parent)
    : QObject(parent)
    , m_connection(connection)
    , m_onLoss(onLoss)
{
    setObjectName(QLatin1String(guardName));
    const xcb_setup_t* setup = xcb_get_setup(connection);
    // The root of the first screen; finishTransfers does not wait for a transfer to this window.
    m_root = xcb_setup_roots_iterator(setup).data->root;
    // isOurs tests window ids against this base and mask.
    m_idBase = setup->resource_id_base;
    m_idMask = setup->resource_id_mask;
    m_selections[0] = internAtom(connection, "CLIPBOARD");
    m_selections[1] = XCB_ATOM_PRIMARY;
    m_multiple = internAtom(connection, "MULTIPLE");
    m_incr = internAtom(connection, "INCR");
    m_targets = internAtom(connection, "TARGETS");
    m_timestamp = internAtom(connection, "TIMESTAMP");
    m_saveTargets = internAtom(connection, "SAVE_TARGETS");
    // Without XFixes m_xfixesEvent stays 0, owned.time stays 0, TIMESTAMP requests are refused and
    // no request is refused for being too early.
    if (xcb_query_extension_reply_t* xfixes = xcb_query_extension_reply(
            connection, xcb_query_extension(connection, 6, "XFIXES"), nullptr)) {
        if (xfixes->present)
            m_xfixesEvent = xfixes->first_event;
        std::free(xfixes);
    }
    // No more than one request to the server carries, and about what `xclip -i` sends at once.
    const qsizetype request = qsizetype(xcb_get_maximum_request_length(connection)) * 4;
    // The request length comes in 4-byte units. For 65535 units that is 262140 bytes; minus the
    // 24-byte header and 4 gives 262112, a multiple of 4, which is below 1 MiB and so becomes the
    // piece size.
    m_piece = std::min(pieceBytes, (request - qsizetype(sizeof(xcb_change_property_request_t)) - 4) & ~qsizetype(3));
    // Ticks once a second, and only while transfers exist: startTransfer starts it and endTransfer
    // stops it.
    m_idleCheck.setInterval(1000);
    connect(&m_idleCheck, &QTimer::timeout, this, [this] { dropIdle(); });
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        connect(clipboard, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard || mode == QClipboard::Selection)
                sourceChanged(mode == QClipboard::Clipboard ? 0 : 1);
        });
        // Picks up data Qt already owned before the guard existed.
        sourceChanged(0);
        sourceChanged(1);
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
}

// Null before install, or when there is no GUI application.
X11SelectionGuard* X11SelectionGuard::instance()
{
    return qGuiApp ? static_cast<X11SelectionGuard*>(
                         qGuiApp->findChild<QObject*>(QLatin1String(guardName), Qt::FindDirectChildrenOnly))
                   : nullptr;
}

// A second install does not create a second guard; it only changes the loss policy. The guard's
// parent is the application, which deletes it.
void X11SelectionGuard::install(OnLoss onLoss)
{
    xcb_connection_t* c = qtConnection();
    if (!c)
        return;
    if (X11SelectionGuard* guard = instance()) {
        guard->m_onLoss = onLoss;
        return;
    }
    new X11SelectionGuard(c, onLoss, qGuiApp);
}

// Switches both later transfers (through m_onLoss in startTransfer) and those already under way to
// finishing after a loss.
void X11SelectionGuard::beginEnding()
{
    X11SelectionGuard* guard = instance();
    if (!guard)
        return;
    guard->m_onLoss = OnLoss::finishTransfers;
    for (Transfer& transfer : guard->m_transfers)
        transfer.steps.finishAfterLoss();
}

// Ids count up from 1 and are never reused; 0 means there is no guard to watch with.
int X11SelectionGuard::watchClipboardReads(ReadWatcher watcher)
{
    X11SelectionGuard* guard = instance();
    if (!guard)
        return 0;
    const int id = guard->m_nextWatcher++;
    guard->m_readWatchers.insert(id, std::move(watcher));
    return id;
}

void X11SelectionGuard::unwatchClipboardReads(int id)
{
    if (X11SelectionGuard* guard = instance())
        guard->m_readWatchers.remove(id);
}

void X11SelectionGuard::setTimeLimitsForTest(std::chrono::milliseconds idle, std::chrono::milliseconds endingIdle)
{
    idleAllowed = idle;
    endingIdleAllowed = endingIdle;
}

// True only while bytesOf is inside QMimeData::data, so code that this read sets off can tell it
// apart from a paste.
bool X11SelectionGuard::makingItsCopy()
{
    const X11SelectionGuard* guard = instance();
    return guard && guard->m_makingCopy;
}

// -1 for any other selection; callers check for it before they index m_owned.
int X11SelectionGuard::selectionIndex(quint32 selection) const
{
    return selection == m_selections[0] ? 0 : selection == m_selections[1] ? 1 : -1;
}

// A client's resource ids are its base with bits set only inside its mask: with base 0x04200000
// and mask 0x001fffff, window 0x04200013 masks to the base and counts as ours.
bool X11SelectionGuard::isOurs(quint32 window) const { return (window & ~m_idMask) == m_idBase; }

// Drops the cached offers, so the next request rebuilds them from the new data; transfers under
// way keep their own reference to the bytes.
void X11SelectionGuard::sourceChanged(int selection)
{
    Owned& owned = m_owned[selection];
    owned.built = false;
    owned.offers.clear();
    owned.source = nullptr;
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Only what Qt holds in this process: asking for another owner's would wait on the server.
    if (qtOwns(clipboard, selection))
        owned.source = clipboard->mimeData(modeOf(selection));
}

// The cache saves a round trip for each format on every rebuild.
quint32 X11SelectionGuard::intern(const QString& name)
{
    const auto found = m_atoms.constFind(name);
    if (found != m_atoms.constEnd())
        return *found;
    const quint32 atom = internAtom(m_connection, name.toLatin1());
    m_atoms.insert(name, atom);
    return atom;
}

// False once Qt no longer owns the selection or its QMimeData is gone (the QPointer clears
// itself). Offers stay built until sourceChanged.
bool X11SelectionGuard::build(int selection)
{
    Owned& owned = m_owned[selection];
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!owned.source || !qtOwns(clipboard, selection))
        return false;
    if (owned.built)
        return true;
    // The targets Qt offers for the same data, with the text forms made from the text.
    const auto offer = [&owned](quint32 target, const QString& source, Offer::Made made, quint8 format = 8) {
        if (target == XCB_NONE)
            return;
        for (const Offer& other : std::as_const(owned.offers))
            if (other.target == target)
                return;
        Offer o;
        o.target = target;
        o.source = source;
        o.made = made;
        o.format = format;
        owned.offers.append(o);
    };
    const QStringList formats = owned.source->formats();
    for (const QString& format : formats) {
        // Qt's own image stand-in has no bytes of its own.
        if (format == QLatin1String("application/x-qt-image"))
            continue;
        // application/x-color is offered as format 16, so replace counts it in 16-bit items.
        offer(intern(format), format, Offer::Made::asIs, format == QLatin1String("application/x-color") ? 16 : 8);
        if (format == QLatin1String("text/plain")) {
            offer(intern(QStringLiteral("UTF8_STRING")), format, Offer::Made::asIs);
            offer(XCB_ATOM_STRING, format, Offer::Made::latin1);
            offer(intern(QStringLiteral("TEXT")), format, Offer::Made::latin1);
        } else if (format == QLatin1String("text/uri-list")) {
            offer(intern(QStringLiteral("text/x-moz-url")), format, Offer::Made::mozUrl);
            offer(intern(QStringLiteral("text/plain")), format, Offer::Made::asIs);
        }
    }
    owned.built = true;
    return true;
}

// The bytes are made on the first request for the offer and reused until sourceChanged clears the
// offers.
const QByteArray& X11SelectionGuard::bytesOf(Offer& offer, const QMimeData& source)
{
    if (offer.ready)
        return offer.data;
    // Shares the bytes Qt holds: no copy of ours.
    m_makingCopy = true;
    // m_makingCopy is true only around this call; see makingItsCopy.
    offer.data = source.data(offer.source);
    m_makingCopy = false;
    if (offer.made == Offer::Made::latin1) {
        // The selection protocol's STRING is Latin-1.
        offer.data = QString::fromUtf8(offer.data).toLatin1();
    } else if (offer.made == Offer::Made::mozUrl) {
        const QString first = QString::fromLatin1(offer.data.split('\n').constFirst()) + QLatin1Char('\n');
        offer.data = QByteArray(reinterpret_cast<const char*>(first.utf16()), first.size() * 2);
    }
    offer.ready = true;
    return offer.data;
}

// Returns true only for a request on our two selections, which keeps Qt from answering it; every
// other event goes on to Qt as well.
bool X11SelectionGuard::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // Masking with 0x7f removes the bit that marks events sent by another client, so those are
    // matched too.
    const quint8 type = event->response_type & 0x7f;
    switch (type) {
    case XCB_SELECTION_REQUEST: {
        const auto& request = *static_cast<const xcb_selection_request_event_t*>(message);
        if (selectionIndex(request.selection) < 0)
            return false;
        handleRequest(message);
        return true;
    }
    case XCB_SELECTION_CLEAR: {
        // Another client took it; Qt hears of it too.
        const int selection = selectionIndex(static_cast<const xcb_selection_clear_event_t*>(message)->selection);
        if (selection >= 0)
            selectionLost(selection);
        return false;
    }
    case XCB_PROPERTY_NOTIFY:
        handlePropertyChange(message);
        return false;
    case XCB_DESTROY_NOTIFY: {
        // A reader gone takes nothing more.
        const xcb_window_t window = static_cast<const xcb_destroy_notify_event_t*>(message)->window;
        // The window no longer exists, so its transfers are erased without unwatch: there is no
        // event mask left to restore.
        if (m_watched.remove(window)) {
            for (auto it = m_transfers.begin(); it != m_transfers.end();)
                it = it.key().first == window ? m_transfers.erase(it) : std::next(it);
            if (m_transfers.isEmpty())
                m_idleCheck.stop();
        }
        return false;
    }
    default:
        break;
    }
    // The server's XFixes base is nonzero only when the extension is present; before that, nothing
    // is compared here.
    if (m_xfixesEvent != 0 && type == m_xfixesEvent) {
        // When the server says we took a selection: requests asked before it are refused, and a
        // TIMESTAMP is answered with it.
        XfixesSelectionNotify notifyEvent;
        std::memcpy(&notifyEvent, message, sizeof notifyEvent);
        const int selection = selectionIndex(notifyEvent.selection);
        // Set to 0 when another client owns the selection, which turns off both the early-request
        // check and the TIMESTAMP answer.
        if (selection >= 0)
            m_owned[selection].time
                = notifyEvent.owner != XCB_NONE && isOurs(notifyEvent.owner) ? notifyEvent.selectionTimestamp : 0;
    }
    return false;
}

void X11SelectionGuard::handleRequest(const void* message)
{
    const auto& event = *static_cast<const xcb_selection_request_event_t*>(message);
    // A request names the owner it was made of; one naming no window of ours was sent to us by
    // some client, not by the server, and is none of ours to answer.
    if (!isOurs(event.owner))
        return;
    // Never -1 here, because nativeEventFilter passes on only requests whose selection matched.
    const int selection = selectionIndex(event.selection);
    const Owned& owned = m_owned[selection];
    // With owned.time 1000, a request stamped 900 is refused; one stamped CurrentTime (0) always
    // passes this check.
    if (!build(selection)
        || (event.time != XCB_CURRENT_TIME && owned.time != 0 && event.time < owned.time)) {
        // Not ours (any more), or asked of an earlier owner.
        notify(m_connection, event, XCB_NONE);
        return;
    }
    bool read = false;
    if (event.target != m_multiple) {
        // An obsolete client names no property: the target's name stands for it.
        const quint32 property = event.property == XCB_NONE ? event.target : event.property;
        const bool served = put(selection, event.requestor, event.target, property, read);
        notify(m_connection, event, served ? property : XCB_NONE);
        if (read)
            notifyReads(event.requestor);
        return;
    }
    // The list is read once, and no more of it than is ever answered: a longer one is refused
    // unread, and a client that rewrites it meanwhile changes nothing here.
    QList<quint32> pairs;
    quint32 listType = XCB_NONE;
    if (event.property != XCB_NONE) {
        // Ends any transfer still writing into the property that holds the list, before the list
        // is read.
        step({event.requestor, event.property}, SelectionTransfer::Event::answeredAgain);
        // Reads at most maxPairs*2 32-bit items, so at most 64 pairs; a longer list leaves
        // bytes_after nonzero and is refused below.
        xcb_get_property_reply_t* reply = xcb_get_property_reply(m_connection,
            xcb_get_property(m_connection, false, event.requestor, event.property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                maxPairs * 2),
            nullptr);
        // The list must be in format 32 and hold an even number of atoms; anything else leaves
        // pairs empty.
        const int atoms = reply && reply->format == 32 ? xcb_get_property_value_length(reply) / 4 : 0;
        if (reply && reply->type != XCB_NONE && reply->bytes_after == 0 && atoms > 0 && atoms % 2 == 0) {
            listType = reply->type;
            const auto* values = static_cast<const quint32*>(xcb_get_property_value(reply));
            pairs = QList<quint32>(values, values + atoms);
        }
        std::free(reply);
    }
    if (pairs.isEmpty()) {
        notify(m_connection, event, XCB_NONE);
        return;
    }
    bool refusedAny = false;
    for (qsizetype pair = 0; pair < pairs.size(); pair += 2) {
        const quint32 target = pairs[pair];
        const quint32 property = pairs[pair + 1];
        // A nested MULTIPLE, a None target or a None property is refused without calling put.
        const bool served = target != XCB_NONE && target != m_multiple && property != XCB_NONE
                            && put(selection, event.requestor, target, property, read);
        if (!served) {
            pairs[pair + 1] = XCB_NONE;
            refusedAny = true;
        }
    }
    // What could not be converted is marked None in the list.
    if (refusedAny)
        replace(m_connection, event.requestor, event.property, listType, 32,
            reinterpret_cast<const char*>(pairs.constData()), pairs.size() * 4);
    // A MULTIPLE is always notified as converted; the refusals show only as None in the list.
    notify(m_connection, event, event.property);
    if (read)
        notifyReads(event.requestor);
}

bool X11SelectionGuard::put(int selection, quint32 requestor, quint32 target, quint32 property, bool& read)
{
    // Any other answer into the same property ends a transfer under way there: the reader has
    // moved on, and a piece of ours must not land in its next paste.
    step({requestor, property}, SelectionTransfer::Event::answeredAgain);
    Owned& owned = m_owned[selection];
    // With 3 offers the answer holds 7 atoms, 28 bytes in format 32.
    if (target == m_targets) {
        QList<quint32> targets;
        targets.reserve(owned.offers.size() + 4);
        for (const Offer& offer : std::as_const(owned.offers))
            targets << offer.target;
        targets << m_targets << m_multiple << m_timestamp << m_saveTargets;
        replace(m_connection, requestor, property, XCB_ATOM_ATOM, 32, reinterpret_cast<const char*>(targets.constData()),
            targets.size() * 4);
        return true;
    }
    // Refused while the server has not told us when we took the selection.
    if (target == m_timestamp) {
        if (owned.time == 0)
            return false;
        replace(m_connection, requestor, property, XCB_ATOM_INTEGER, 32, reinterpret_cast<const char*>(&owned.time), 4);
        return true;
    }
    for (Offer& offer : owned.offers) {
        if (offer.target != target)
            continue;
        const QByteArray& data = bytesOf(offer, *owned.source);
        read = true;
        // Larger than a piece goes out under INCR; any size up to a piece goes out in a single
        // write.
        if (data.size() > m_piece)
            return startTransfer(selection, requestor, property, target, offer.format, data);
        replace(m_connection, requestor, property, target, offer.format, data.constData(), data.size());
        return true;
    }
    return false;
}

// Refuses once maxTransfers are under way or when the reader's window is already gone.
bool X11SelectionGuard::startTransfer(
    int selection, quint32 requestor, quint32 property, quint32 type, quint8 format, const QByteArray& data)
{
    if (m_transfers.size() >= maxTransfers) {
        // Logged once until the number of transfers drops below the bound again; endTransfer
        // clears the flag.
        if (!m_refusedMany)
            Log::line(QStringLiteral("[KIV-PASTE] %1 applications read our clipboard in pieces at once; "
                                     "refused the next until one is done")
                          .arg(maxTransfers));
        m_refusedMany = true;
        return false;
    }
    if (!watch(requestor))
        return false;
    // The marker says how much at the least is coming.
    const quint32 size = quint32(std::min<qsizetype>(data.size(), 0xffffffff));
    replace(m_connection, requestor, property, m_incr, 32, reinterpret_cast<const char*>(&size), 4);
    // Keyed by window and property; put has already ended any earlier transfer at this key. The
    // idle deadline uses the ending limit once finishTransfers has begun.
    m_transfers.insert({requestor, property},
        Transfer{selection, type, format, data, SelectionTransfer(data.size(), m_piece, m_onLoss == OnLoss::finishTransfers),
            QDeadlineTimer(m_ending ? endingIdleAllowed : idleAllowed)});
    if (!m_idleCheck.isActive())
        m_idleCheck.start();
    return true;
}

// Events for keys with no transfer are ignored, which lets every PropertyNotify be passed here.
void X11SelectionGuard::step(const Key& key, SelectionTransfer::Event event)
{
    const auto found = m_transfers.find(key);
    if (found == m_transfers.end())
        return;
    Transfer& transfer = *found;
    const SelectionTransfer::Write write = transfer.steps.handle(event);
    if (write != SelectionTransfer::Write::nothing) {
        // After the last piece an empty one marks the end.
        const bool piece = write == SelectionTransfer::Write::piece;
        // A piece writes from pieceOffset for pieceLength bytes; any other write is the
        // zero-length property that marks the end.
        replace(m_connection, key.first, key.second, transfer.type, transfer.format,
            transfer.data.constData() + (piece ? transfer.steps.pieceOffset() : 0),
            piece ? transfer.steps.pieceLength() : 0);
        xcb_flush(m_connection);
        // Counted from when the piece is up for the taking.
        transfer.idle = QDeadlineTimer(m_ending ? endingIdleAllowed : idleAllowed);
    }
    // Ended transfers are removed here, the only path besides DestroyNotify and finishTransfers.
    if (transfer.steps.state() == SelectionTransfer::State::ended)
        endTransfer(key);
}

// Counts transfers per window, so a reader with two properties in pieces is followed once and
// released after both end.
bool X11SelectionGuard::watch(quint32 window)
{
    if (const auto found = m_watched.find(window); found != m_watched.end()) {
        ++found->transfers;
        return true;
    }
    // Once per reader's window: what this connection followed on it before stays followed.
    xcb_get_window_attributes_reply_t* reply
        = xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
    if (!reply)
        return false;  // gone already
    // your_event_mask is this connection's own mask on the window; unwatch restores it.
    const quint32 before = reply->your_event_mask;
    std::free(reply);
    m_watched.insert(window, {before, 1});
    // Each piece taken, and the window's end.
    const quint32 mask = before | XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    unchecked(m_connection, xcb_change_window_attributes_checked(m_connection, window, XCB_CW_EVENT_MASK, &mask));
    return true;
}

// The old mask is restored only when the window's last transfer ends.
void X11SelectionGuard::unwatch(quint32 window)
{
    const auto found = m_watched.find(window);
    if (found == m_watched.end() || --found->transfers > 0)
        return;
    const quint32 before = found->before;
    m_watched.erase(found);
    unchecked(m_connection, xcb_change_window_attributes_checked(m_connection, window, XCB_CW_EVENT_MASK, &before));
    xcb_flush(m_connection);
}

// unwatch only for a key that was still present, which keeps the per-window counts in step.
void X11SelectionGuard::endTransfer(const Key& key)
{
    if (m_transfers.remove(key))
        unwatch(key.first);
    if (m_transfers.size() < maxTransfers)
        m_refusedMany = false;
    if (m_transfers.isEmpty())
        m_idleCheck.stop();
}

// Keys are gathered first because step may erase from m_transfers.
void X11SelectionGuard::selectionLost(int selection)
{
    QList<Key> keys;
    for (auto it = m_transfers.cbegin(); it != m_transfers.cend(); ++it)
        if (it->selection == selection)
            keys << it.key();
    for (const Key& key : std::as_const(keys))
        step(key, SelectionTransfer::Event::selectionLost);
}

// A new value becomes `changed`, a deletion `taken`.
void X11SelectionGuard::handlePropertyChange(const void* message)
{
    const auto& event = *static_cast<const xcb_property_notify_event_t*>(message);
    step({event.window, event.atom},
        event.state == XCB_PROPERTY_NEW_VALUE ? SelectionTransfer::Event::changed : SelectionTransfer::Event::taken);
}

// Gathers the expired keys before stepping, since step may erase entries.
void X11SelectionGuard::dropIdle()
{
    QList<Key> idle;
    for (auto it = m_transfers.cbegin(); it != m_transfers.cend(); ++it)
        if (it->idle.hasExpired())
            idle << it.key();
    if (!idle.isEmpty())
        Log::line(QStringLiteral("[KIV-PASTE] %1 application(s) stopped taking our clipboard's pieces; gave up on them")
                      .arg(idle.size()));
    for (const Key& key : std::as_const(idle))
        step(key, SelectionTransfer::Event::quietTooLong);
}

// Called once per request, even when several pairs of a MULTIPLE were read.
void X11SelectionGuard::notifyReads(quint32 requestor)
{
    // Copied: a watcher may remove itself.
    const QList<ReadWatcher> watchers = m_readWatchers.values();
    for (const ReadWatcher& watcher : watchers)
        watcher(requestor);
}

// Stops the once-a-second check and runs its own loop, with deadlines counted anew from now.
void X11SelectionGuard::finishTransfers(std::chrono::milliseconds limit)
{
    X11SelectionGuard* guard = instance();
    if (!guard)
        return;
    beginEnding();
    guard->m_ending = true;
    guard->m_idleCheck.stop();
    const QDeadlineTimer cap(limit);
    // Our own time since the event loop ended was no reader's pause.
    for (Transfer& transfer : guard->m_transfers)
        transfer.idle = QDeadlineTimer(endingIdleAllowed);
    // Wakes the loop below when no reader takes anything.
    QTimer wake;
    wake.setSingleShot(true);
    for (;;) {
        QList<Key> ended;
        int idle = 0;
        qint64 wait = -1;
        for (auto it = guard->m_transfers.cbegin(); it != guard->m_transfers.cend(); ++it) {
            // The root window is every client's: what goes on there says nothing of a reader.
            if (it.key().first == guard->m_root) {
                ended << it.key();
            } else if (it->idle.hasExpired()) {
                ended << it.key();
                ++idle;
            } else {
                const qint64 left = it->idle.remainingTime();
                wait = wait < 0 ? left : std::min(wait, left);
            }
        }
        if (idle > 0)
            Log::line(QStringLiteral("[KIV-PASTE] %1 application(s) stopped taking our clipboard's pieces; "
                                     "gave up on them")
                          .arg(idle));
        for (const Key& key : std::as_const(ended))
            guard->endTransfer(key);
        if (guard->m_transfers.isEmpty())
            return;
        if (cap.hasExpired()) {
            Log::line(QStringLiteral("[KIV-PASTE] %1 application(s) still read our clipboard in pieces after %2 s; "
                                     "gave up on them")
                          .arg(guard->m_transfers.size())
                          .arg(limit.count() / 1000));
            const QList<Key> left = guard->m_transfers.keys();
            for (const Key& key : left)
                guard->endTransfer(key);
            return;
        }
        // Sleeps until the nearest reader deadline: with 3000 and 7000 ms left and 15000 ms of the
        // cap, it waits 3000 ms; with no deadline pending it waits 1000 ms, and never past the
        // cap.
        wake.start(int(std::min(wait < 0 ? qint64(1000) : wait, cap.remainingTime())));
        // Only the display's events and timers: nothing new is taken on while ending.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeSocketNotifiers
                                        | QEventLoop::ExcludeUserInputEvents);
    }
}
