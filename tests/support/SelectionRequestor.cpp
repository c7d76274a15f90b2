/*
 * Acts as an X11 CLIPBOARD requestor for tests, using its own Xlib connection and a small window.
 * convert issues XConvertSelection and polls the connection until a matching SelectionNotify
 * arrives or the deadline passes. read, askMultiple and beginPieces build on convert. nextPiece
 * and take follow an INCR transfer by watching PropertyNotify on the window and deleting each
 * piece as it is read. PropertyChurn rewrites a property from a thread of its own over a separate
 * connection. Apart from the constructor and destructor, the methods use m_display unchecked.
 */
#include "SelectionRequestor.h"

#include <QDeadlineTimer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <algorithm>
#include <thread>
#include <vector>

// Without an X display, m_display stays null and no window is made; the destructor checks for
// that.
SelectionRequestor::SelectionRequestor()
{
    m_display = XOpenDisplay(nullptr);
    if (!m_display)
        return;
    m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
}

SelectionRequestor::~SelectionRequestor()
{
    if (!m_display)
        return;
    XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
}

// Focus can only go to a viewable window, so this maps the window and polls every 20 ms, for up to
// 5 s, until it is viewable. It returns whether the server then reports this window as focused.
bool SelectionRequestor::takeFocus()
{
    XResizeWindow(m_display, m_window, 40, 40);
    XMapRaised(m_display, m_window);
    XSync(m_display, False);
    const QDeadlineTimer deadline(5000);
    for (;;) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(m_display, m_window, &attributes) && attributes.map_state == IsViewable)
            break;
        if (deadline.hasExpired())
            return false;
        ::poll(nullptr, 0, 20);
    }
    XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
    XSync(m_display, False);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(m_display, &focus, &revert);
    return focus == m_window;
}

quint32 SelectionRequestor::atom(const char* name)
{
    return quint32(XInternAtom(m_display, name, False));
}

// Returns refused when the owner answers with property None, answered for any other reply to this
// selection and target, and none once the deadline passes. An infinite deadline (remainingTime -1)
// still waits in 100 ms slices.
SelectionRequestor::Answer SelectionRequestor::convert(quint32 target, quint32 property,
    std::chrono::milliseconds patience)
{
    const Atom clipboard = XInternAtom(m_display, "CLIPBOARD", False);
    XConvertSelection(m_display, clipboard, target, property, m_window, CurrentTime);
    XFlush(m_display);
    const QDeadlineTimer deadline(patience);
    for (;;) {
        XEvent event;
        if (XCheckTypedWindowEvent(m_display, m_window, SelectionNotify, &event)) {
            if (event.xselection.selection != clipboard || event.xselection.target != target)
                continue;  // an answer to an earlier request
            return event.xselection.property == None ? Answer::refused : Answer::answered;
        }
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return Answer::none;
        // poll wakes as soon as the server sends something, so an answer is seen without waiting
        // out the whole slice.
        pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
        ::poll(&fd, 1, int(std::min<qint64>(left < 0 ? 100 : left, 100)));
    }
}

// The atoms go in as an ATOM_PAIR list of 32-bit items on this window, and the MULTIPLE request
// names that property.
SelectionRequestor::Answer SelectionRequestor::askMultiple(const QList<quint32>& atoms,
    std::chrono::milliseconds patience)
{
    const Atom property = XInternAtom(m_display, "KIV_TEST_MULTIPLE", False);
    // Xlib takes 32-bit items as longs.
    std::vector<long> list(atoms.begin(), atoms.end());
    XChangeProperty(m_display, m_window, property, XInternAtom(m_display, "ATOM_PAIR", False), 32, PropModeReplace,
        reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
    return convert(quint32(XInternAtom(m_display, "MULTIPLE", False)), quint32(property), patience);
}

// Deleting the property first clears a value left by an earlier read. Any outcome other than
// answered gives nullopt.
std::optional<QByteArray> SelectionRequestor::read(const char* target, std::chrono::milliseconds patience)
{
    const Atom property = XInternAtom(m_display, "KIV_TEST_READ", False);
    XDeleteProperty(m_display, m_window, property);
    if (convert(quint32(XInternAtom(m_display, target, False)), quint32(property), patience) != Answer::answered)
        return std::nullopt;
    return value(quint32(property));
}

// Reads at most 1<<20 32-bit units without deleting the property. Format-32 items arrive as longs
// and are repacked to 4 bytes each in host order. Other formats are copied as items × format/8
// bytes. A failed read gives an empty array, the same as an empty property.
QByteArray SelectionRequestor::value(quint32 property, bool ofRoot)
{
    const Window window = ofRoot ? DefaultRootWindow(m_display) : m_window;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* bytes = nullptr;
    if (XGetWindowProperty(m_display, window, property, 0, 1 << 20, False, AnyPropertyType, &type, &format, &items,
            &after, &bytes)
        != Success)
        return {};
    QByteArray data;
    if (bytes && format == 32) {
        for (unsigned long i = 0; i < items; ++i) {
            const quint32 v = quint32(reinterpret_cast<const long*>(bytes)[i]);
            data.append(reinterpret_cast<const char*>(&v), 4);
        }
    } else if (bytes) {
        data = QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(items * unsigned(format / 8)));
    }
    if (bytes)
        XFree(bytes);
    return data;
}

// Reading with delete set removes the property, which in an INCR transfer tells the owner to send
// the next piece. Gives nullopt if the read fails, the property is absent, or data remains past
// what was read. Formats other than 8 give empty data.
std::optional<QByteArray> SelectionRequestor::take(quint32 property, unsigned long& type)
{
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* bytes = nullptr;
    // A piece is at most one request to the server: 64 MiB covers it.
    if (XGetWindowProperty(m_display, m_window, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &items,
            &after, &bytes)
        != Success)
        return std::nullopt;
    QByteArray data;
    if (bytes && format == 8)
        data = QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(items));
    if (bytes)
        XFree(bytes);
    XFlush(m_display);
    if (after != 0 || type == None)
        return std::nullopt;
    return data;
}

// True only if the owner answers with the INCR marker; taking the marker deletes it, which starts
// the pieces. fresh false keeps whatever value the property already had.
bool SelectionRequestor::beginPieces(const char* target, std::chrono::milliseconds patience, bool fresh)
{
    const Atom property = XInternAtom(m_display, "KIV_TEST_PIECES", False);
    if (fresh)
        XDeleteProperty(m_display, m_window, property);
    // Each piece the owner puts up shows as a new value of the property.
    XSelectInput(m_display, m_window, PropertyChangeMask);
    if (convert(quint32(XInternAtom(m_display, target, False)), quint32(property), patience) != Answer::answered)
        return false;
    // The owner's marker went up before the answer; its change is no piece.
    XEvent event;
    while (XCheckTypedWindowEvent(m_display, m_window, PropertyNotify, &event)) {
    }
    Atom type = None;
    return take(quint32(property), type).has_value() && type == XInternAtom(m_display, "INCR", False);
}

// Only new values of the pieces property count; deletions and other properties are skipped.
// takeAfter delays each take so the reader seems slow, and the result is nullopt on timeout.
std::optional<QByteArray> SelectionRequestor::nextPiece(
    std::chrono::milliseconds patience, std::chrono::milliseconds takeAfter)
{
    const Atom property = XInternAtom(m_display, "KIV_TEST_PIECES", False);
    const QDeadlineTimer deadline(patience);
    for (;;) {
        XEvent event;
        while (XCheckTypedWindowEvent(m_display, m_window, PropertyNotify, &event)) {
            if (event.xproperty.atom != property || event.xproperty.state != PropertyNewValue)
                continue;
            std::this_thread::sleep_for(takeAfter);
            Atom type = None;
            return take(quint32(property), type);
        }
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return std::nullopt;
        pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
        ::poll(&fd, 1, int(std::min<qint64>(left < 0 ? 100 : left, 100)));
    }
}

// The reply lands on the root window and its SelectionNotify does not go to this window, so
// nothing here waits; value(property, true) reads the result.
void SelectionRequestor::askIntoRoot(const char* target)
{
    XConvertSelection(m_display, XInternAtom(m_display, "CLIPBOARD", False), XInternAtom(m_display, target, False),
        XInternAtom(m_display, "KIV_TEST_ROOT", False), DefaultRootWindow(m_display), CurrentTime);
    XFlush(m_display);
}

// Targets are cycled: with three targets and count 5 the order is t0, t1, t2, t0, t1. Any
// SelectionNotify counts as an answer, and the count is returned even if patience runs out first.
int SelectionRequestor::burst(const QList<quint32>& targets, int count, std::chrono::milliseconds patience)
{
    const Atom clipboard = XInternAtom(m_display, "CLIPBOARD", False);
    const Atom property = XInternAtom(m_display, "KIV_TEST_BURST", False);
    int answers = 0;
    const auto take = [&] {
        XEvent event;
        while (XCheckTypedWindowEvent(m_display, m_window, SelectionNotify, &event))
            ++answers;
    };
    for (int i = 0; i < count; ++i) {
        XConvertSelection(m_display, clipboard, targets[i % targets.size()], property, m_window, CurrentTime);
        // Answers arriving meanwhile are taken as they come, so that our own queue stays small.
        if (i % 256 == 255) {
            XFlush(m_display);
            take();
        }
    }
    XFlush(m_display);
    waitUntil([&] {
        take();
        return answers >= count;
    }, patience);
    return answers;
}

// Builds a SelectionRequest by hand and sends it straight to the current owner, naming this window
// as owner. It does nothing if no one owns CLIPBOARD.
void SelectionRequestor::sendRequestNamingAnotherOwner(const char* target)
{
    const Atom clipboard = XInternAtom(m_display, "CLIPBOARD", False);
    const Window owner = XGetSelectionOwner(m_display, clipboard);
    if (owner == None)
        return;
    XEvent event{};
    event.xselectionrequest.type = SelectionRequest;
    event.xselectionrequest.display = m_display;
    event.xselectionrequest.owner = m_window;
    event.xselectionrequest.requestor = m_window;
    event.xselectionrequest.selection = clipboard;
    event.xselectionrequest.target = XInternAtom(m_display, target, False);
    event.xselectionrequest.property = XInternAtom(m_display, "KIV_TEST_FOREIGN", False);
    event.xselectionrequest.time = CurrentTime;
    XSendEvent(m_display, owner, False, NoEventMask, &event);
    XFlush(m_display);
}

// True once any SelectionNotify reaches this window; that event is consumed.
bool SelectionRequestor::answered(std::chrono::milliseconds patience)
{
    return waitUntil([this] {
        XEvent event;
        return bool(XCheckTypedWindowEvent(m_display, m_window, SelectionNotify, &event));
    }, patience);
}

// done is checked before any wait, so a condition that already holds returns at once.
bool SelectionRequestor::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds patience)
{
    const QDeadlineTimer deadline(patience);
    for (;;) {
        if (done())
            return true;
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return false;
        pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
        ::poll(&fd, 1, int(std::min<qint64>(left < 0 ? 100 : left, 100)));
    }
}

// Each round replaces the property with values(round) as an ATOM_PAIR list, then sleeps for
// interval. Without a display the thread ends and nothing changes.
PropertyChurn::PropertyChurn(unsigned long window, const char* property,
    std::function<QList<quint32>(int round)> values, std::chrono::milliseconds interval)
{
    const std::string name(property);
    m_thread = std::thread([this, window, name, values = std::move(values), interval] {
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return;
        const Atom atom = XInternAtom(display, name.c_str(), False);
        const Atom type = XInternAtom(display, "ATOM_PAIR", False);
        // The destructor sets m_stop and then joins, so at most the round already under way
        // finishes, and destruction can take up to one interval.
        while (!m_stop) {
            const QList<quint32> items = values(m_rounds);
            // Xlib takes 32-bit items as longs.
            std::vector<long> list(items.begin(), items.end());
            XChangeProperty(display, window, atom, type, 32, PropModeReplace,
                reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
            XFlush(display);
            ++m_rounds;
            std::this_thread::sleep_for(interval);
        }
        XCloseDisplay(display);
    });
}

PropertyChurn::~PropertyChurn()
{
    m_stop = true;
    m_thread.join();
}

unsigned long SelectionRequestor::rootWindow() const { return DefaultRootWindow(m_display); }

// Clears what askIntoRoot left on the root window; the flush sends the deletion now.
void SelectionRequestor::deleteRootProperty(quint32 property)
{
    XDeleteProperty(m_display, DefaultRootWindow(m_display), property);
    XFlush(m_display);
}

// Makes this window the CLIPBOARD owner, displacing the previous owner.
void SelectionRequestor::takeClipboard()
{
    XSetSelectionOwner(m_display, XInternAtom(m_display, "CLIPBOARD", False), m_window, CurrentTime);
    XFlush(m_display);
}

// Elements alternate target, property, so length 3 gives target, property, target. The length is
// taken from the table by round modulo its size, so round 16 uses round 0's length.
std::function<QList<quint32>(int round)> PropertyChurn::listsOfEveryLength(quint32 target, quint32 property)
{
    return [target, property](int round) {
        static const int lengths[] = {2, 3, 4, 1, 6, 127, 2, 0, 129, 8, 5, 200000, 2, 31, 128, 20001};
        QList<quint32> atoms(lengths[round % std::size(lengths)]);
        for (qsizetype i = 0; i < atoms.size(); ++i)
            atoms[i] = i % 2 ? property : target;
        return atoms;
    };
}
