#include "platform/linux/X11SelectionReader.h"

#include "platform/linux/X11DisplayLoss.h"

#include <QAbstractEventDispatcher>
#include <QSet>
#include <QSocketNotifier>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

namespace {

// More formats than any application offers, and the longest name a MIME type can have.
constexpr qsizetype maxTargets = 256;
constexpr size_t maxTargetName = 255;

struct Wanted {
    Window window;
    int type;
    Atom atom;  // the selection for SelectionNotify, the property for PropertyNotify
};

Bool matches(Display*, XEvent* event, XPointer arg)
{
    const auto* w = reinterpret_cast<const Wanted*>(arg);
    if (event->type != w->type)
        return False;
    if (w->type == SelectionNotify)
        return event->xselection.requestor == w->window && event->xselection.selection == w->atom;
    return event->xproperty.window == w->window && event->xproperty.atom == w->atom
           && event->xproperty.state == PropertyNewValue;
}

// Windows given up on that stay for owners still writing to them.
constexpr qsizetype maxLeftovers = 16;

std::function<void()>& afterPieceHook()
{
    static std::function<void()> hook;
    return hook;
}

// The next matching event, or none when one of the clocks runs out first; `meanwhile` runs
// between looks.
std::optional<XEvent> waitFor(Display* display, Wanted wanted, const ClipboardReadLimits::Clock& clock,
    const std::function<void()>& meanwhile)
{
    XEvent event;
    for (;;) {
        if (XCheckIfEvent(display, &event, matches, reinterpret_cast<XPointer>(&wanted)))
            return event;
        meanwhile();
        if (clock.expired() != Pasteboard::Shortfall::none)
            return std::nullopt;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, clock.waitMs(50));
    }
}

struct Property {
    Atom type = None;
    int format = 0;
    QByteArray data;
    unsigned long remaining = 0;  // bytes not read
};

// Reads up to maxBytes of the property (all of it when it fits) and deletes it when read whole;
// `remaining` tells of the rest of a value past maxBytes. One request: a transfer in pieces asks
// for each piece, so a second one would double the wait. None when the server refused the read:
// for a window of ours, only when it could not hand over that much.
std::optional<Property> readProperty(Display* display, Window window, Atom property, qint64 maxBytes)
{
    Property p;
    unsigned long items = 0;
    unsigned char* bytes = nullptr;
    // The length goes in 32-bit units; the server sends no more than the value has.
    const long units = long(std::min<qint64>((std::max<qint64>(maxBytes, 0) + 3) / 4, 0x7fffffff));
    if (XGetWindowProperty(display, window, property, 0, units, True, AnyPropertyType, &p.type, &p.format, &items,
                           &p.remaining, &bytes)
        != Success)
        return std::nullopt;
    if (p.remaining == 0 && qint64(items) * (p.format / 8) > maxBytes)
        p.remaining = 1;  // the last unit asked for ran past maxBytes
    if (bytes) {
        // Xlib hands 32-bit items over as longs.
        if (p.format == 32) {
            const auto* longs = reinterpret_cast<const long*>(bytes);
            for (unsigned long i = 0; i < items; ++i) {
                const quint32 v = quint32(longs[i]);
                p.data.append(reinterpret_cast<const char*>(&v), 4);
            }
        } else {
            p.data = QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(items * unsigned(p.format / 8)));
        }
        XFree(bytes);
    }
    return p;
}

// For an incremental answer, the size its marker announces (a lower bound of the whole);
// none for an answer in one piece.
std::optional<quint64> incrementalSize(Display* display, Window window, Atom property, Atom incr)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* bytes = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                           &bytes)
        != Success)
        return std::nullopt;
    quint64 size = 0;
    if (bytes) {
        if (type == incr && format == 32 && items >= 1)
            size = quint64(quint32(reinterpret_cast<const long*>(bytes)[0]));
        XFree(bytes);
    }
    if (type != incr)
        return std::nullopt;
    return size;
}

// An owner's answers are not ours to trust: an atom it names may not exist. Xlib's default
// handler would end the process on the error; this one lets the call fail instead.
int ignoreError(Display*, XErrorEvent*)
{
    return 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display* display)
        : m_display(display)
        , m_previous(XSetErrorHandler(ignoreError))
    {
    }
    ~ErrorTrap()
    {
        XSync(m_display, False);
        XSetErrorHandler(m_previous);
    }

private:
    Display* m_display;
    XErrorHandler m_previous;
};

}  // namespace

std::function<void()> X11SelectionReader::setAfterPiece(std::function<void()> hook)
{
    return std::exchange(afterPieceHook(), std::move(hook));
}

X11SelectionReader::X11SelectionReader(Limits limits)
    : m_limits(limits)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return;
    m_display = XOpenDisplay(nullptr);
    if (!m_display)
        return;
    X11DisplayLoss::watch(m_display);
    m_window = newWindow();
    m_property = XInternAtom(m_display, "KIV_CLIPBOARD_SNAPSHOT", False);
    m_incr = XInternAtom(m_display, "INCR", False);
    // Between reads, pieces for given-up windows are taken as they come, where an event loop runs.
    if (QAbstractEventDispatcher::instance()) {
        m_notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(m_display), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { takeLeftoverPieces(); });
    }
}

unsigned long X11SelectionReader::newWindow()
{
    const Window window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(m_display, window, PropertyChangeMask);
    return window;
}

void X11SelectionReader::abandonTransfer(bool inPieces, unsigned long owner, Pasteboard::Shortfall why)
{
    // A fresh window keeps a late answer or further pieces out of the next format's answer.
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* bytes = nullptr;
    XGetWindowProperty(m_display, m_window, m_property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
        &bytes);
    if (bytes)
        XFree(bytes);
    if (inPieces) {
        // The marker or a piece read in part: deleted, the owner goes on to its end.
        XDeleteProperty(m_display, m_window, m_property);
        m_leftovers.append({m_window, owner, true, why});
    } else if (type != None) {
        // The whole answer is there: its owner is done with the window.
        XDestroyWindow(m_display, m_window);
    } else {
        m_leftovers.append({m_window, owner, false, why});
    }
    m_window = newWindow();
    XFlush(m_display);
}

int X11SelectionReader::isLeftoverPiece(Display*, XEvent* event, char* reader)
{
    const auto* self = reinterpret_cast<const X11SelectionReader*>(reader);
    Window window = None;
    if (event->type == PropertyNotify && event->xproperty.state == PropertyNewValue
        && event->xproperty.atom == self->m_property)
        window = event->xproperty.window;
    // A refusal sets no property: its answer alone says the owner is done with the window.
    else if (event->type == SelectionNotify && event->xselection.property == None)
        window = event->xselection.requestor;
    for (const Leftover& leftover : self->m_leftovers)
        if (window != None && leftover.window == window)
            return True;
    return False;
}

bool X11SelectionReader::takeLeftover(const XEvent& event)
{
    XEvent copy = event;
    if (!isLeftoverPiece(m_display, &copy, reinterpret_cast<char*>(this)))
        return false;
    const Window window = event.type == SelectionNotify ? event.xselection.requestor : event.xproperty.window;
    const qsizetype at = std::find_if(m_leftovers.cbegin(), m_leftovers.cend(),
                             [&](const Leftover& l) { return l.window == window; })
        - m_leftovers.cbegin();
    Leftover& leftover = m_leftovers[at];
    if (event.type == SelectionNotify) {
        XDestroyWindow(m_display, leftover.window);
        m_leftovers.removeAt(at);
        XFlush(m_display);
        return true;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* bytes = nullptr;
    // Read whole and so deleted: the owner sends its next piece.
    if (XGetWindowProperty(m_display, leftover.window, m_property, 0, 0x1fffffff, True, AnyPropertyType, &type,
            &format, &items, &after, &bytes)
        != Success)
        return true;
    if (bytes)
        XFree(bytes);
    if (type == m_incr) {
        leftover.inPieces = true;
    } else if (type != None && (!leftover.inPieces || items == 0)) {
        // A whole answer, or the empty piece that ends one in pieces.
        XDestroyWindow(m_display, leftover.window);
        m_leftovers.removeAt(at);
    }
    XFlush(m_display);
    return true;
}

bool X11SelectionReader::roomForLeftover(unsigned long owner)
{
    while (m_leftovers.size() >= maxLeftovers) {
        // An owner that no longer holds the clipboard has nothing of the user's left to lose.
        const auto done = std::find_if(m_leftovers.cbegin(), m_leftovers.cend(),
            [owner](const Leftover& l) { return l.owner != owner; });
        if (done == m_leftovers.cend())
            return false;
        XDestroyWindow(m_display, done->window);
        m_leftovers.erase(done);
    }
    return true;
}

void X11SelectionReader::takeLeftoverPieces()
{
    XEvent event;
    while (!m_leftovers.isEmpty()
        && XCheckIfEvent(m_display, &event, isLeftoverPiece, reinterpret_cast<XPointer>(this)))
        takeLeftover(event);
}

X11SelectionReader::~X11SelectionReader()
{
    if (!m_display)
        return;
    m_notifier.reset();
    for (const Leftover& leftover : std::as_const(m_leftovers))
        XDestroyWindow(m_display, leftover.window);
    XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
}

QString X11SelectionReader::restorableName(const QString& target, bool ownerOffersPlainText)
{
    if (target == QLatin1String("UTF8_STRING"))
        return ownerOffersPlainText ? QString() : QStringLiteral("text/plain");
    // Only MIME types: the rest is the protocol's own (TARGETS, TIMESTAMP, MULTIPLE, ...) or the
    // legacy text forms, which Qt offers again from text/plain.
    if (!target.contains(QLatin1Char('/')) || target == QLatin1String("application/x-qt-image"))
        return {};
    return target;
}

bool X11SelectionReader::clipboardManagerRuns() const
{
    if (!m_display)
        return false;
    return XGetSelectionOwner(m_display, XInternAtom(m_display, "CLIPBOARD_MANAGER", False)) != None;
}

X11SelectionReader::Snapshot X11SelectionReader::read()
{
    Snapshot snapshot;
    if (!m_display)
        return snapshot;
    {
        const ErrorTrap trap(m_display);
        snapshot = readOnce();
    }
    // What came while the trap made sure of the last requests.
    takeLeftoverPieces();
    return snapshot;
}

X11SelectionReader::Snapshot X11SelectionReader::readOnce()
{
    Snapshot snapshot;
    Display* d = m_display;
    ClipboardReadLimits::Clock clock(m_limits);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom targetsAtom = XInternAtom(d, "TARGETS", False);
    const Atom incr = XInternAtom(d, "INCR", False);
    const Atom property = XInternAtom(d, "KIV_CLIPBOARD_SNAPSHOT", False);
    const Window owner = XGetSelectionOwner(d, clipboard);
    if (owner == None)
        return snapshot;
    // The connection is ours alone, so every event still queued that is no piece for a given-up
    // window (answers and property changes of earlier snapshots) is stale.
    XDeleteProperty(d, m_window, property);
    while (XPending(d) > 0) {
        XEvent stale;
        XNextEvent(d, &stale);
        takeLeftover(stale);
    }
    // An owner that has left every kept window unanswered is not asked once more: a window it
    // was given must stay while it may still write to it, and they are not kept without end.
    if (!roomForLeftover(owner)) {
        snapshot.shortfall = Pasteboard::Shortfall::ownerStalled;
        return snapshot;
    }
    // An owner still sending us, in pieces, a copy given up is not asked again: it holds the same
    // copy, and many an owner (xclip) drops a request that comes while it sends pieces, which would
    // read as an owner that stopped answering. The copy falls short as it did.
    for (const Leftover& leftover : std::as_const(m_leftovers)) {
        if (leftover.owner == owner && leftover.inPieces && leftover.why != Pasteboard::Shortfall::none) {
            snapshot.shortfall = leftover.why;
            return snapshot;
        }
    }
    const auto meanwhile = [this] { takeLeftoverPieces(); };

    // Whether the transfer under way comes in pieces.
    bool inPieces = false;
    // Ends the snapshot short: what it holds is not the whole clipboard.
    auto fallShort = [&](Pasteboard::Shortfall why) -> std::optional<QByteArray> {
        snapshot.shortfall = why;
        abandonTransfer(inPieces, owner, why);
        return std::nullopt;
    };
    // Asks for one target; none when the owner refuses it, or with the shortfall set when the
    // owner goes silent, the value is past maxBytes, or the whole wait runs out.
    auto convert = [&](Atom target, qint64 maxBytes) -> std::optional<QByteArray> {
        inPieces = false;
        XConvertSelection(d, clipboard, target, property, m_window, CurrentTime);
        XFlush(d);
        clock.asked();
        const std::optional<XEvent> answer = waitFor(d, {m_window, SelectionNotify, clipboard}, clock, meanwhile);
        if (!answer)
            return fallShort(clock.expired());
        if (answer->xselection.property == None || answer->xselection.target != target)
            return std::nullopt;
        const std::optional<quint64> announced = incrementalSize(d, m_window, property, incr);
        inPieces = announced.has_value();
        if (!announced) {
            const std::optional<Property> p = readProperty(d, m_window, property, maxBytes);
            if (!p || p->remaining > 0)
                return fallShort(Pasteboard::Shortfall::tooLarge);
            clock.idle();
            return p->data;
        }
        // Announced past the size limit: not worth a single piece.
        if (*announced > quint64(std::max<qint64>(maxBytes, 0)))
            return fallShort(Pasteboard::Shortfall::tooLarge);
        // A large value comes in pieces, each announced by a new value of the property; the
        // owner starts when the INCR marker is deleted, and its own setting of it is no piece.
        // Until the first piece, the owner has the whole wait still.
        XEvent setting;
        Wanted marker{m_window, PropertyNotify, property};
        while (XCheckIfEvent(d, &setting, matches, reinterpret_cast<XPointer>(&marker))) {
        }
        XDeleteProperty(d, m_window, property);
        XFlush(d);
        QByteArray whole;
        for (;;) {
            const std::optional<XEvent> piece = waitFor(d, {m_window, PropertyNotify, property}, clock, meanwhile);
            if (!piece)
                return fallShort(clock.expired());
            // Reading the piece deletes it, which asks for the next; the owner's silence counts
            // from the end of our read, which takes a while for pieces of megabytes.
            const std::optional<Property> part = readProperty(d, m_window, property, maxBytes - whole.size());
            if (const auto& hook = afterPieceHook())
                hook();
            if (!part || part->remaining > 0)
                return fallShort(Pasteboard::Shortfall::tooLarge);
            if (part->data.isEmpty()) {
                clock.idle();
                return whole;
            }
            whole += part->data;
            clock.heard();
            // Pieces that are always there when asked for never make the wait for one run out.
            if (clock.expired() != Pasteboard::Shortfall::none)
                return fallShort(clock.expired());
        }
    };

    const std::optional<QByteArray> targetList = convert(targetsAtom, 1 << 20);
    if (!targetList)
        return snapshot;
    // The owner's list is not ours to trust either: a name is asked of the server once per atom,
    // so repeats are skipped, the list is cut short, overlong names (no MIME type is) are left
    // out, and the names are asked for within the same wait as the data.
    QList<std::pair<Atom, QString>> targets;
    QSet<quint32> seen;
    for (qsizetype at = 0; at + 4 <= targetList->size() && targets.size() < maxTargets; at += 4) {
        quint32 atom;
        memcpy(&atom, targetList->constData() + at, 4);
        if (atom == None || seen.contains(atom))
            continue;
        seen.insert(atom);
        if (seen.size() > maxTargets * 4)
            break;
        // The server answers these, not the owner: only the whole wait counts.
        clock.idle();
        if (clock.expired() != Pasteboard::Shortfall::none) {
            snapshot.shortfall = clock.expired();
            break;
        }
        char* name = XGetAtomName(d, atom);
        if (!name)
            continue;
        const size_t length = strnlen(name, maxTargetName + 1);
        if (length <= maxTargetName)
            targets.emplaceBack(Atom(atom), QString::fromUtf8(name, qsizetype(length)));
        XFree(name);
    }
    bool plain = false;
    for (const auto& [atom, name] : targets)
        plain = plain || name == QLatin1String("text/plain");
    qint64 left = m_limits.maxBytes;
    for (const auto& [atom, target] : targets) {
        if (snapshot.shortfall != Pasteboard::Shortfall::none)
            break;
        const QString keptAs = restorableName(target, plain);
        if (keptAs.isEmpty() || snapshot.item.hasFormat(keptAs))
            continue;
        const std::optional<QByteArray> data = convert(atom, left);
        // Stops at the first format that cannot be kept: the copy will not be put back anyway.
        if (snapshot.shortfall != Pasteboard::Shortfall::none)
            break;
        if (!data)
            continue;
        left -= data->size();
        snapshot.item.setData(keptAs, *data);
    }
    XDeleteProperty(d, m_window, property);
    XFlush(d);
    return snapshot;
}
