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

// Whether the list a MULTIPLE request names is whole pairs of atoms, and few enough. Only its
// size is asked for: a list too long is never copied.
bool wellFormedList(xcb_connection_t* c, const xcb_selection_request_event_t& request)
{
    if (request.property == XCB_NONE)
        return false;
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, false, request.requestor, request.property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), &error);
    std::free(error);
    if (!reply)
        return false;
    const quint32 bytes = reply->bytes_after;
    const bool wellFormed = reply->type != XCB_NONE && reply->format == 32 && bytes > 0 && bytes % 8 == 0
                            && bytes / 8 <= X11SelectionGuard::maxPairs;
    std::free(reply);
    return wellFormed;
}

// The answer for a conversion refused: the property None.
void refuse(xcb_connection_t* c, const xcb_selection_request_event_t& request)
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
    answer.notify.property = XCB_NONE;
    // A requestor that is gone is no error worth a warning.
    const xcb_void_cookie_t sent
        = xcb_send_event_checked(c, false, request.requestor, XCB_EVENT_MASK_NO_EVENT, answer.bytes);
    xcb_discard_reply(c, sent.sequence);
    xcb_flush(c);
}

X11SelectionGuard* instance()
{
    return qGuiApp ? static_cast<X11SelectionGuard*>(
                         qGuiApp->findChild<QObject*>(QLatin1String(guardName), Qt::FindDirectChildrenOnly))
                   : nullptr;
}

}  // namespace

X11SelectionGuard::X11SelectionGuard(xcb_connection_t* connection, quint32 multiple, QObject* parent)
    : QObject(parent)
    , m_connection(connection)
    , m_multiple(multiple)
{
    setObjectName(QLatin1String(guardName));
    QCoreApplication::instance()->installNativeEventFilter(this);
}

void X11SelectionGuard::install()
{
    xcb_connection_t* c = qtConnection();
    if (!c || instance())
        return;
    const xcb_atom_t multiple = internAtom(c, "MULTIPLE");
    if (multiple != XCB_NONE)
        new X11SelectionGuard(c, multiple, qGuiApp);
}

bool X11SelectionGuard::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const int type = event->response_type & 0x7f;
    if (type == XCB_PROPERTY_NOTIFY) {
        // A reader taking a piece, or Qt writing the next: the transfer goes on.
        const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
        if (const auto found = m_requestors.find(change->window); found != m_requestors.end())
            found->setRemainingTime(transferLimit);
        return false;
    }
    if (type != XCB_SELECTION_REQUEST)
        return false;
    const auto* request = static_cast<const xcb_selection_request_event_t*>(message);
    noteRequestor(request->requestor);
    if (request->target != m_multiple)
        return false;
    if (wellFormedList(m_connection, *request))
        return false;
    refuse(m_connection, *request);
    return true;
}

void X11SelectionGuard::noteRequestor(quint32 requestor)
{
    // A transfer whose reader has been silent for the limit is over, and one that never began
    // in pieces has nothing to finish: only the lately active are kept.
    m_requestors.removeIf([](const auto& entry) { return entry.value().hasExpired(); });
    m_requestors.insert(requestor, QDeadlineTimer(transferLimit));
}

bool X11SelectionGuard::servingTo(quint32 requestor)
{
    xcb_generic_error_t* error = nullptr;
    xcb_get_window_attributes_reply_t* reply
        = xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, requestor), &error);
    std::free(error);
    // A requestor that is gone reads nothing more.
    const bool serving = reply && (reply->your_event_mask & XCB_EVENT_MASK_PROPERTY_CHANGE) != 0;
    std::free(reply);
    return serving;
}

void X11SelectionGuard::finishTransfers()
{
    X11SelectionGuard* guard = instance();
    if (!guard)
        return;
    // Our own time since the event loop ended was no reader's pause.
    for (QDeadlineTimer& quietUntil : guard->m_requestors)
        quietUntil.setRemainingTime(transferLimit);
    // Wakes the loop below when no reader takes anything.
    QTimer wake;
    wake.setSingleShot(true);
    for (;;) {
        qint64 wait = -1;
        for (auto it = guard->m_requestors.begin(); it != guard->m_requestors.end();) {
            if (!guard->servingTo(it.key())) {
                it = guard->m_requestors.erase(it);
                continue;
            }
            if (it->hasExpired()) {
                Log::line(QStringLiteral("[KIV-PASTE] an application stopped reading our clipboard in pieces; "
                                         "gave up on it"));
                it = guard->m_requestors.erase(it);
                continue;
            }
            const qint64 left = it->remainingTime();
            wait = wait < 0 ? left : std::min(wait, left);
            ++it;
        }
        if (wait < 0)
            return;
        wake.start(int(wait));
        // Only the display's events and timers: nothing new is taken on while ending.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeSocketNotifiers
                                        | QEventLoop::ExcludeUserInputEvents);
    }
}
