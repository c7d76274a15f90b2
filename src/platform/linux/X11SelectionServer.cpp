#include "platform/linux/X11SelectionServer.h"

#include "core/Log.h"

#include <QGuiApplication>
#include <QScopeGuard>
#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

const char serverName[] = "kiv-x11-selection-server";

xcb_connection_t* qtConnection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t internAtom(xcb_connection_t* c, const QByteArray& name)
{
    xcb_intern_atom_reply_t* reply
        = xcb_intern_atom_reply(c, xcb_intern_atom(c, false, uint16_t(name.size()), name.constData()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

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
    xcb_send_event(c, false, request.requestor, XCB_EVENT_MASK_NO_EVENT, answer.bytes);
    xcb_flush(c);
}

// XFixes' SelectionNotify, as the protocol lays it out (Qt asks for these on the root window).
struct XfixesSelectionNotify {
    quint8 responseType;
    quint8 subtype;
    quint16 sequence;
    quint32 window;
    quint32 owner;
    quint32 selection;
    quint32 timestamp;
    quint32 selectionTimestamp;
};

QClipboard::Mode modeOf(int selection) { return selection == 0 ? QClipboard::Clipboard : QClipboard::Selection; }

// Whether Qt holds the selection in this process; asks nothing of the server.
bool qtOwns(const QClipboard* clipboard, int selection)
{
    return clipboard && (selection == 0 ? clipboard->ownsClipboard() : clipboard->ownsSelection());
}

QByteArray readForOurselves(const QMimeData& source, const QString& format)
{
    if (const auto* own = dynamic_cast<const SelectionContents*>(&source))
        return own->ownData(format);
    return source.data(format);
}

struct TestLimits {
    std::chrono::milliseconds idle{0};
    std::chrono::milliseconds endingIdle{0};
};
TestLimits testLimits;

QMap<int, X11SelectionServer::ReadWatcher>& readWatchers()
{
    static QMap<int, X11SelectionServer::ReadWatcher> watchers;
    return watchers;
}
int nextReadWatcher = 1;

}  // namespace

X11SelectionServer::X11SelectionServer(xcb_connection_t* connection, xcb_connection_t* link, OnLoss onLoss, QObject* parent)
    : QObject(parent)
    , m_connection(connection)
    , m_link(link)
    , m_onLoss(onLoss)
{
    setObjectName(QLatin1String(serverName));
    const xcb_setup_t* setup = xcb_get_setup(connection);
    m_root = xcb_setup_roots_iterator(setup).data->root;
    m_idBase = setup->resource_id_base;
    m_idMask = setup->resource_id_mask;
    m_selections[0] = internAtom(connection, "CLIPBOARD");
    m_selections[1] = XCB_ATOM_PRIMARY;
    m_multiple = internAtom(connection, "MULTIPLE");
    m_incr = internAtom(connection, "INCR");
    SelectionOffers::Atoms atoms;
    m_targets = internAtom(connection, "TARGETS");
    m_timestamp = internAtom(connection, "TIMESTAMP");
    atoms.targets = m_targets;
    atoms.multiple = m_multiple;
    atoms.timestamp = m_timestamp;
    atoms.saveTargets = internAtom(connection, "SAVE_TARGETS");
    atoms.text = internAtom(connection, "TEXT");
    atoms.utf8String = internAtom(connection, "UTF8_STRING");
    for (std::optional<SelectionOffers>& offers : m_offers)
        offers.emplace(atoms, [this](const QString& name) { return intern(name); }, readForOurselves);
    if (xcb_query_extension_reply_t* xfixes = xcb_query_extension_reply(
            connection, xcb_query_extension(connection, 6, "XFIXES"), nullptr)) {
        if (xfixes->present)
            m_xfixesEvent = xfixes->first_event;
        std::free(xfixes);
    }
    // No more than one request to the server carries, and about what `xclip -i` sends at once.
    const qsizetype request = qsizetype(xcb_get_maximum_request_length(link)) * 4;
    m_piece = std::min(pieceBytes, (request - qsizetype(sizeof(xcb_change_property_request_t)) - 4) & ~qsizetype(3));
    m_idleCheck.setInterval(int(std::min<qint64>(1000, std::max<qint64>(10, idleFor().count() / 4))));
    connect(&m_idleCheck, &QTimer::timeout, this, [this] { dropIdle(); });
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        connect(clipboard, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard || mode == QClipboard::Selection)
                sourceChanged(mode == QClipboard::Clipboard ? 0 : 1);
        });
        sourceChanged(0);
        sourceChanged(1);
    }
    m_linkReady = new QSocketNotifier(xcb_get_file_descriptor(link), QSocketNotifier::Read, this);
    connect(m_linkReady, &QSocketNotifier::activated, this, [this] { pump(); });
    QCoreApplication::instance()->installNativeEventFilter(this);
}

X11SelectionServer::~X11SelectionServer()
{
    for (void* event : m_backlog)
        std::free(event);
    delete m_linkReady;
    xcb_disconnect(m_link);
}

X11SelectionServer* X11SelectionServer::instance()
{
    return qGuiApp ? static_cast<X11SelectionServer*>(
                         qGuiApp->findChild<QObject*>(QLatin1String(serverName), Qt::FindDirectChildrenOnly))
                   : nullptr;
}

void X11SelectionServer::install(OnLoss onLoss)
{
    xcb_connection_t* c = qtConnection();
    if (!c)
        return;
    if (X11SelectionServer* server = instance()) {
        server->m_onLoss = onLoss;
        return;
    }
    xcb_connection_t* link = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(link)) {
        xcb_disconnect(link);
        Log::line(QStringLiteral("[KIV-PASTE] no connection of its own to the X server; Qt serves our clipboard"));
        return;
    }
    new X11SelectionServer(c, link, onLoss, qGuiApp);
}

void X11SelectionServer::beginEnding()
{
    X11SelectionServer* server = instance();
    if (!server)
        return;
    server->m_onLoss = OnLoss::finishTransfers;
    for (Transfer& transfer : server->m_transfers)
        transfer.steps.finishAfterLoss();
}

void X11SelectionServer::setTimeLimitsForTest(std::chrono::milliseconds idle, std::chrono::milliseconds endingIdle)
{
    testLimits = {idle, endingIdle};
    if (X11SelectionServer* server = instance())
        server->m_idleCheck.setInterval(
            int(std::min<qint64>(1000, std::max<qint64>(10, server->idleFor().count() / 4))));
}

std::chrono::milliseconds X11SelectionServer::idleFor() const
{
    if (m_ending)
        return testLimits.endingIdle.count() > 0 ? testLimits.endingIdle : endingIdleLimit;
    return testLimits.idle.count() > 0 ? testLimits.idle : idleLimit;
}

int X11SelectionServer::watchReads(ReadWatcher watcher)
{
    const int id = nextReadWatcher++;
    readWatchers().insert(id, std::move(watcher));
    return id;
}

void X11SelectionServer::unwatchReads(int id) { readWatchers().remove(id); }

void X11SelectionServer::tell(const Read& read)
{
    // Copied: a watcher may remove itself.
    const QList<ReadWatcher> watchers = readWatchers().values();
    for (const ReadWatcher& watcher : watchers)
        watcher(read);
}

int X11SelectionServer::selectionIndex(quint32 selection) const
{
    return selection == m_selections[0] ? 0 : selection == m_selections[1] ? 1 : -1;
}

bool X11SelectionServer::isOurs(quint32 window) const { return (window & ~m_idMask) == m_idBase; }

void X11SelectionServer::sourceChanged(int selection)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Only what Qt holds in this process: asking for another owner's would wait on the server.
    // A new ownership's time is unknown until the server's notice of it: requests queued before
    // that are not judged by the previous ownership's time.
    m_offers[selection]->own(qtOwns(clipboard, selection) ? clipboard->mimeData(modeOf(selection)) : nullptr);
}

quint32 X11SelectionServer::intern(const QString& name)
{
    const auto found = m_atoms.constFind(name);
    if (found != m_atoms.constEnd())
        return *found;
    const quint32 atom = internAtom(m_connection, name.toLatin1());
    m_atoms.insert(name, atom);
    return atom;
}

bool X11SelectionServer::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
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
    default:
        break;
    }
    if (m_xfixesEvent != 0 && type == m_xfixesEvent) {
        // When the server says we took a selection: requests asked before it are refused, and a
        // TIMESTAMP is answered with it.
        XfixesSelectionNotify notifyEvent;
        std::memcpy(&notifyEvent, message, sizeof notifyEvent);
        const int selection = selectionIndex(notifyEvent.selection);
        if (selection >= 0)
            m_offers[selection]->setTime(
                notifyEvent.owner != XCB_NONE && isOurs(notifyEvent.owner) ? notifyEvent.selectionTimestamp : 0);
    }
    return false;
}

void X11SelectionServer::handleRequest(const void* message)
{
    const auto& event = *static_cast<const xcb_selection_request_event_t*>(message);
    // A request names the owner it was made of; one naming no window of ours was sent to us by
    // some client, not by the server, and is none of ours to answer.
    if (!isOurs(event.owner))
        return;
    const int selection = selectionIndex(event.selection);
    SelectionOffers& offers = *m_offers[selection];
    if (!qtOwns(QGuiApplication::clipboard(), selection) || !offers.owns() || !offers.asksThisOwnership(event.time)) {
        // Not ours (any more), or asked of an earlier owner.
        notify(m_link, event, XCB_NONE);
        if (event.target != m_targets && event.target != m_timestamp)
            tell({modeOf(selection), event.requestor, false});
        return;
    }
    bool asksData = false;
    if (event.target != m_multiple) {
        // An obsolete client names no property: the target's name stands for it.
        const quint32 property = event.property == XCB_NONE ? event.target : event.property;
        const bool served = put(selection, event.requestor, event.target, property, asksData);
        notify(m_link, event, served ? property : XCB_NONE);
        if (asksData)
            tell({modeOf(selection), event.requestor, served});
        return;
    }
    // The list is read once, and no more of it than is ever answered: a longer one is refused
    // unread, and a client that rewrites it meanwhile changes nothing here.
    QList<quint32> pairs;
    quint32 listType = XCB_NONE;
    if (event.property != XCB_NONE) {
        step({event.requestor, event.property}, SelectionTransfer::Event::answeredAgain);
        xcb_get_property_reply_t* reply = xcb_get_property_reply(m_link,
            xcb_get_property(m_link, false, event.requestor, event.property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                maxPairs * 2),
            nullptr);
        const int atoms = reply && reply->format == 32 ? xcb_get_property_value_length(reply) / 4 : 0;
        if (reply && reply->type != XCB_NONE && reply->bytes_after == 0 && atoms > 0 && atoms % 2 == 0) {
            listType = reply->type;
            const auto* values = static_cast<const quint32*>(xcb_get_property_value(reply));
            pairs = QList<quint32>(values, values + atoms);
        }
        std::free(reply);
    }
    // Events read off our connection while it waited for the list.
    const auto takeEvents = qScopeGuard([this] { pump(); });
    if (pairs.isEmpty()) {
        notify(m_link, event, XCB_NONE);
        return;
    }
    bool refusedAny = false;
    bool servedData = false;
    for (qsizetype pair = 0; pair < pairs.size(); pair += 2) {
        const quint32 target = pairs[pair];
        const quint32 property = pairs[pair + 1];
        bool data = false;
        const bool served = target != XCB_NONE && target != m_multiple && property != XCB_NONE
                            && put(selection, event.requestor, target, property, data);
        asksData = asksData || data;
        servedData = servedData || (served && data);
        if (!served) {
            pairs[pair + 1] = XCB_NONE;
            refusedAny = true;
        }
    }
    // What could not be converted is marked None in the list.
    if (refusedAny)
        write(event.requestor, event.property, 0, listType, 32, reinterpret_cast<const char*>(pairs.constData()),
            pairs.size() * 4);
    notify(m_link, event, event.property);
    if (asksData)
        tell({modeOf(selection), event.requestor, servedData});
}

bool X11SelectionServer::put(int selection, quint32 requestor, quint32 target, quint32 property, bool& asksData)
{
    // Any other answer into the same property ends a transfer under way there: the reader has
    // moved on, and a piece of ours must not land in its next paste.
    step({requestor, property}, SelectionTransfer::Event::answeredAgain);
    const std::optional<SelectionOffers::Answer> answer = m_offers[selection]->answer(target);
    asksData = answer ? answer->isData : target != m_targets && target != m_timestamp;
    if (!answer)
        return false;
    if (answer->data.size() > m_piece)
        return startTransfer(selection, requestor, property, *answer);
    write(requestor, property, 0, answer->type, answer->format, answer->data.constData(), answer->data.size());
    return true;
}

void X11SelectionServer::write(
    quint32 window, quint32 property, quint64 transfer, quint32 type, quint8 format, const char* data, qsizetype bytes)
{
    // A refusal (the window gone) comes back as an event of our connection.
    const xcb_void_cookie_t cookie = xcb_change_property(
        m_link, XCB_PROP_MODE_REPLACE, window, property, type, format, quint32(bytes / (format / 8)), data);
    // Only a window we follow tells us of the change, and only its changes move a transfer.
    if (m_watched.contains(window))
        m_writes.sent(cookie.sequence, window, property, transfer);
}

X11SelectionServer::Landed X11SelectionServer::writeIfAbsent(
    const Key& key, const Transfer& transfer, const char* data, qsizetype bytes)
{
    // With the server grabbed nobody writes between our look and our write. Once the look is
    // answered, every event the server made before it is read off our connection: a change of
    // the property after the reader's delete is another client's value (the reader pastes from
    // another owner into the same property, in one step or in pieces), and no piece of ours
    // may follow it there, even where it has been taken again.
    xcb_grab_server(m_link);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        m_link, xcb_get_property(m_link, false, key.first, key.second, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(m_link))
        m_backlog.push_back(event);
    // The events read and not yet taken all came after the delete being answered.
    bool changedSince = false;
    for (void* message : m_backlog) {
        const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
        changedSince = changedSince
                       || ((change->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && change->window == key.first
                           && change->atom == key.second);
    }
    Landed landed = Landed::gone;
    if (reply && (reply->type != XCB_NONE || changedSince)) {
        landed = Landed::occupied;
    } else if (reply) {
        write(key.first, key.second, transfer.id, transfer.type, transfer.format, data, bytes);
        landed = Landed::written;
    }
    std::free(reply);
    xcb_ungrab_server(m_link);
    xcb_flush(m_link);
    return landed;
}

bool X11SelectionServer::startTransfer(
    int selection, quint32 requestor, quint32 property, const SelectionOffers::Answer& answer)
{
    if (m_transfers.size() >= maxTransfers) {
        if (!m_refusedMany)
            Log::line(QStringLiteral("[KIV-PASTE] %1 applications read our clipboard in pieces at once; "
                                     "refused the next until one is done")
                          .arg(maxTransfers));
        m_refusedMany = true;
        return false;
    }
    watch(requestor);
    const Key key{requestor, property};
    Transfer transfer{m_nextTransfer++, selection, answer.type, answer.format, answer.data,
        SelectionTransfer(answer.data.size(), m_piece, m_onLoss == OnLoss::finishTransfers),
        QDeadlineTimer(idleFor())};
    // The marker says how much at the least is coming.
    const quint32 size = quint32(std::min<qsizetype>(answer.data.size(), 0xffffffff));
    write(requestor, property, transfer.id, m_incr, 32, reinterpret_cast<const char*>(&size), 4);
    m_transferKeys.insert(transfer.id, key);
    m_transfers.insert(key, std::move(transfer));
    if (!m_idleCheck.isActive())
        m_idleCheck.start();
    return true;
}

void X11SelectionServer::step(const Key& key, SelectionTransfer::Event event)
{
    const auto found = m_transfers.find(key);
    if (found == m_transfers.end())
        return;
    Transfer& transfer = *found;
    const SelectionTransfer::Write write = transfer.steps.handle(event);
    if (write != SelectionTransfer::Write::nothing) {
        // After the last piece an empty one marks the end.
        const bool piece = write == SelectionTransfer::Write::piece;
        const Landed landed = writeIfAbsent(key, transfer,
            transfer.data.constData() + (piece ? transfer.steps.pieceOffset() : 0),
            piece ? transfer.steps.pieceLength() : 0);
        if (landed == Landed::occupied)
            transfer.steps.handle(SelectionTransfer::Event::othersValue);
        else if (landed == Landed::gone)
            transfer.steps.handle(SelectionTransfer::Event::readerGone);
        else
            transfer.idle = QDeadlineTimer(idleFor());  // counted from when the piece is up for the taking
    }
    if (transfer.steps.state() == SelectionTransfer::State::ended)
        endTransfer(key);
}

bool X11SelectionServer::watch(quint32 window)
{
    if (const auto found = m_watched.find(window); found != m_watched.end()) {
        ++found->transfers;
        return true;
    }
    m_watched.insert(window, {1});
    // Each piece taken, and the window's end, told to our own connection alone. Were the window
    // gone already, the marker's write is refused, and the refusal ends the transfer.
    const quint32 mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(m_link, window, XCB_CW_EVENT_MASK, &mask);
    return true;
}

void X11SelectionServer::unwatch(quint32 window)
{
    const auto found = m_watched.find(window);
    if (found == m_watched.end() || --found->transfers > 0)
        return;
    m_watched.erase(found);
    const quint32 none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(m_link, window, XCB_CW_EVENT_MASK, &none);
    xcb_flush(m_link);
}

void X11SelectionServer::endTransfer(const Key& key)
{
    const auto found = m_transfers.find(key);
    if (found != m_transfers.end()) {
        m_transferKeys.remove(found->id);
        m_transfers.erase(found);
        unwatch(key.first);
    }
    if (m_transfers.size() < maxTransfers)
        m_refusedMany = false;
    if (m_transfers.isEmpty())
        m_idleCheck.stop();
}

void X11SelectionServer::selectionLost(int selection)
{
    QList<Key> keys;
    for (auto it = m_transfers.cbegin(); it != m_transfers.cend(); ++it)
        if (it->selection == selection)
            keys << it.key();
    for (const Key& key : std::as_const(keys))
        step(key, SelectionTransfer::Event::selectionLost);
}

void X11SelectionServer::pump()
{
    // A write in answer to an event reads more off the connection: those are taken in turn here.
    if (m_pumping)
        return;
    m_pumping = true;
    for (;;) {
        xcb_generic_event_t* event = nullptr;
        if (!m_backlog.empty()) {
            event = static_cast<xcb_generic_event_t*>(m_backlog.front());
            m_backlog.pop_front();
        } else {
            event = xcb_poll_for_event(m_link);
        }
        if (!event)
            break;
        handleLinkEvent(event);
        std::free(event);
    }
    m_pumping = false;
    if (xcb_connection_has_error(m_link))
        m_linkReady->setEnabled(false);
}

void X11SelectionServer::handleLinkEvent(const void* message)
{
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const quint8 type = event->response_type & 0x7f;
    if (type == 0) {
        // A request of ours refused: a write among them ends its transfer.
        passed(event->full_sequence + 1);
        return;
    }
    // Whatever the server tells now, it processed our requests before this one.
    passed(event->full_sequence);
    if (type == XCB_PROPERTY_NOTIFY) {
        handlePropertyChange(event);
    } else if (type == XCB_DESTROY_NOTIFY) {
        // A reader gone takes nothing more.
        const xcb_window_t window = reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window;
        if (m_watched.remove(window)) {
            for (auto it = m_transfers.begin(); it != m_transfers.end();) {
                if (it.key().first == window) {
                    m_transferKeys.remove(it->id);
                    it = m_transfers.erase(it);
                } else {
                    ++it;
                }
            }
            if (m_transfers.size() < maxTransfers)
                m_refusedMany = false;
            if (m_transfers.isEmpty())
                m_idleCheck.stop();
        }
    }
}

void X11SelectionServer::passed(quint32 sequence)
{
    if (m_writes.pending() == 0)
        return;
    // A transfer's write refused: its window is gone, or never was.
    for (const quint64 transfer : m_writes.passed(sequence))
        if (const auto key = m_transferKeys.constFind(transfer); key != m_transferKeys.constEnd())
            step(*key, SelectionTransfer::Event::readerGone);
}

void X11SelectionServer::handlePropertyChange(const void* message)
{
    const auto& event = *static_cast<const xcb_property_notify_event_t*>(message);
    const Key key{event.window, event.atom};
    const auto found = m_transfers.constFind(key);
    const PropertyWrites::Told told = m_writes.told(event.window, event.atom,
        reinterpret_cast<const xcb_generic_event_t*>(message)->full_sequence, event.state == XCB_PROPERTY_NEW_VALUE);
    if (found == m_transfers.constEnd())
        return;
    switch (told.by) {
    case PropertyWrites::Told::By::us:
        // An ended transfer's write, still on its way when the next began, moves nothing.
        if (told.transfer == found->id)
            step(key, SelectionTransfer::Event::echoed);
        break;
    case PropertyWrites::Told::By::another:
        step(key, SelectionTransfer::Event::othersValue);
        break;
    case PropertyWrites::Told::By::deleted:
        step(key, SelectionTransfer::Event::taken);
        break;
    }
}

void X11SelectionServer::dropIdle()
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

void X11SelectionServer::finishTransfers(std::chrono::milliseconds limit)
{
    X11SelectionServer* server = instance();
    if (!server)
        return;
    beginEnding();
    server->m_ending = true;
    server->m_idleCheck.stop();
    const QDeadlineTimer cap(limit);
    // Our own time since the event loop ended was no reader's pause.
    for (Transfer& transfer : server->m_transfers)
        transfer.idle = QDeadlineTimer(server->idleFor());
    // Wakes the loop below when no reader takes anything.
    QTimer wake;
    wake.setSingleShot(true);
    for (;;) {
        // Our connection has no socket notifier here: its events are taken each round.
        server->pump();
        QList<Key> ended;
        int idle = 0;
        qint64 wait = -1;
        for (auto it = server->m_transfers.cbegin(); it != server->m_transfers.cend(); ++it) {
            // The root window is every client's: what goes on there says nothing of a reader.
            if (it.key().first == server->m_root) {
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
            server->endTransfer(key);
        if (server->m_transfers.isEmpty())
            return;
        if (cap.hasExpired()) {
            Log::line(QStringLiteral("[KIV-PASTE] %1 application(s) still read our clipboard in pieces after %2 s; "
                                     "gave up on them")
                          .arg(server->m_transfers.size())
                          .arg(limit.count() / 1000));
            const QList<Key> left = server->m_transfers.keys();
            for (const Key& key : left)
                server->endTransfer(key);
            return;
        }
        wake.start(int(std::min({wait < 0 ? qint64(1000) : wait, cap.remainingTime(), qint64(10)})));
        // Only the display's events and timers: nothing new is taken on while ending.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeSocketNotifiers
                                        | QEventLoop::ExcludeUserInputEvents);
    }
}

QByteArray SelectionContents::ownData(const QString& format) const
{
    m_ownRead = true;
    const QByteArray bytes = data(format);
    m_ownRead = false;
    return bytes;
}

QVariant SelectionContents::retrieveData(const QString& mimeType, QMetaType type) const
{
    if (!m_ownRead) {
        const X11SelectionServer* server = X11SelectionServer::instance();
        X11SelectionServer::tell({m_selection, server ? server->m_idBase : 0, true});
    }
    return QMimeData::retrieveData(mimeType, type);
}
