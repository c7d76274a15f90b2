// Owns the X11 CLIPBOARD for the clipboard tests, in one of these manners:
//   clipboard-owner silent        never answers any request (a hung application)
//   clipboard-owner targets       names its formats, then never answers a request for data
//   clipboard-owner serve BYTES   answers text/plain and image/png, and application/x-large of
//                                 BYTES bytes; refuses application/x-refused; also names an atom
//                                 that does not exist
//   clipboard-owner late BYTES    answers as serve, each request for data only 1.5 s after it came:
//                                 an owner that makes its formats when asked, slow to begin
//   clipboard-owner incr BYTES [PIECE]
//                                 answers text/plain, application/x-large of BYTES bytes sent
//                                 incrementally (INCR) in pieces of PIECE bytes (64 KiB unless
//                                 given), then text/html
//   clipboard-owner incr-understated BYTES
//                                 the same, announcing 1 byte where INCR gives a lower bound
//   clipboard-owner incr-stall BYTES
//                                 the same, going silent after the second piece
//   clipboard-owner incr-slow BYTES
//                                 the same, waiting 50 ms before each piece: slow but steady
//   clipboard-owner flood         answers as serve, its list of formats swollen by 20 000 copies
//                                 of a name of 4 000 characters and 2 000 other formats, which it
//                                 refuses; prints "asked" for every request for data
//   clipboard-owner clear         leaves the clipboard without an owner, as a clear does
//   clipboard-owner manager       a clipboard manager: owns CLIPBOARD_MANAGER; asked to
//                                 SAVE_TARGETS, it copies every format of the clipboard, takes
//                                 the clipboard itself and serves the copy; prints "saved <n>"
// The large value's bytes are (i * 7 + i / 65536) % 251, so a piece lost, repeated or out of
// order shows. Prints "ready" once it owns the selection (or has cleared it) and runs until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A reader that gave up may have destroyed its window: writing to it fails, which is no reason
// to end.
int ignoreError(Display*, XErrorEvent*)
{
    return 0;
}

// One incremental transfer under way.
struct Transfer {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    size_t sent = 0;
    int pieces = 0;
    bool finished = true;
};

// The next SelectionNotify for our window, answering other events' requests meanwhile with
// nothing; false when none comes.
bool awaitNotify(Display* d, Window w, XSelectionEvent& notify)
{
    for (int i = 0; i < 500; ++i) {
        XEvent e;
        while (XCheckTypedWindowEvent(d, w, SelectionNotify, &e)) {
            notify = e.xselection;
            return true;
        }
        usleep(10000);
    }
    return false;
}

// One format of the current clipboard owner, read into our window's property.
bool readFormat(Display* d, Window w, Atom target, Atom& type, std::vector<unsigned char>& data)
{
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom into = XInternAtom(d, "KIV_MANAGER_COPY", False);
    XConvertSelection(d, clipboard, target, into, w, CurrentTime);
    XFlush(d);
    XSelectionEvent notify{};
    if (!awaitNotify(d, w, notify) || notify.property == None)
        return false;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* bytes = nullptr;
    if (XGetWindowProperty(d, w, into, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after, &bytes)
        != Success)
        return false;
    const size_t unit = format == 32 ? sizeof(long) : size_t(format / 8);
    data.assign(bytes, bytes + count * unit);
    XFree(bytes);
    return true;
}

// Saves the clipboard when its owner asks (SAVE_TARGETS), then owns and serves the copy.
int manage(Display* d, Window w)
{
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom targets = XInternAtom(d, "TARGETS", False);
    const Atom save = XInternAtom(d, "SAVE_TARGETS", False);
    struct Saved {
        Atom target;
        Atom type;
        int format;
        std::vector<unsigned char> data;
    };
    std::vector<Saved> saved;
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type != SelectionRequest)
            continue;
        const XSelectionRequestEvent r = e.xselectionrequest;
        XSelectionEvent answer{};
        answer.type = SelectionNotify;
        answer.display = d;
        answer.requestor = r.requestor;
        answer.selection = r.selection;
        answer.target = r.target;
        answer.time = r.time;
        answer.property = r.property == None ? r.target : r.property;
        if (r.selection != clipboard && r.target == save) {
            Atom type = None;
            std::vector<unsigned char> list;
            saved.clear();
            if (readFormat(d, w, targets, type, list)) {
                const Atom* offered = reinterpret_cast<const Atom*>(list.data());
                for (size_t i = 0; i < list.size() / sizeof(Atom); ++i) {
                    char* name = XGetAtomName(d, offered[i]);
                    const bool data = name && std::strchr(name, '/') != nullptr;
                    XFree(name);
                    std::vector<unsigned char> bytes;
                    if (data && readFormat(d, w, offered[i], type, bytes))
                        saved.push_back({offered[i], type, 8, bytes});
                }
            }
            XSetSelectionOwner(d, clipboard, w, CurrentTime);
            std::printf("saved %zu\n", saved.size());
            std::fflush(stdout);
        } else if (r.selection == clipboard && r.target == targets) {
            std::vector<Atom> offered = {targets};
            for (const Saved& s : saved)
                offered.push_back(s.target);
            XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered.data()), int(offered.size()));
        } else {
            const auto found = std::find_if(saved.begin(), saved.end(), [&](const Saved& s) { return s.target == r.target; });
            if (r.selection == clipboard && found != saved.end())
                XChangeProperty(d, r.requestor, r.property, found->type, 8, PropModeReplace, found->data.data(),
                                int(found->data.size()));
            else if (r.target != save)
                answer.property = None;
        }
        XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&answer));
        XFlush(d);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string manner = argc > 1 ? argv[1] : "silent";
    const long large = argc > 2 ? std::atol(argv[2]) : 0;
    const bool incremental = manner.rfind("incr", 0) == 0;
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return 2;
    XSetErrorHandler(ignoreError);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, manner == "manager" ? "CLIPBOARD_MANAGER" : "CLIPBOARD", False);
    const Atom targets = XInternAtom(d, "TARGETS", False);
    const Atom incr = XInternAtom(d, "INCR", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom plain = XInternAtom(d, "text/plain", False);
    const Atom html = XInternAtom(d, "text/html", False);
    const Atom png = XInternAtom(d, "image/png", False);
    const Atom big = XInternAtom(d, "application/x-large", False);
    const Atom refused = XInternAtom(d, "application/x-refused", False);
    if (manner == "clear") {
        XSetSelectionOwner(d, clipboard, None, CurrentTime);
        XSync(d, False);
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;)
            pause();
    }
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XSync(d, False);
    if (XGetSelectionOwner(d, clipboard) != w)
        return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    if (manner == "silent") {
        for (;;)
            pause();
    }
    const std::string text = "kept text";
    const std::string image = "\x89PNG not really";
    const std::string markup = "<b>after</b>";
    std::vector<char> bytes(size_t(large), 'x');
    if (incremental)
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 7 + i / 65536) % 251);
    const size_t piece = argc > 3 ? size_t(std::atol(argv[3])) : 64 * 1024;
    if (manner == "manager")
        return manage(d, w);
    Transfer transfer;
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        // The reader deleted the last piece: the next one, or the empty end.
        if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete && !transfer.finished
            && e.xproperty.window == transfer.requestor && e.xproperty.atom == transfer.property) {
            if (manner == "incr-stall" && transfer.pieces == 2)
                continue;
            if (manner == "incr-slow")
                usleep(50000);
            const size_t n = std::min(piece, bytes.size() - transfer.sent);
            XChangeProperty(d, transfer.requestor, transfer.property, transfer.type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.data() + transfer.sent), int(n));
            transfer.sent += n;
            ++transfer.pieces;
            if (n == 0) {
                transfer.finished = true;
                XSelectInput(d, transfer.requestor, NoEventMask);
            }
            XFlush(d);
            continue;
        }
        if (e.type != SelectionRequest)
            continue;
        const XSelectionRequestEvent& r = e.xselectionrequest;
        XSelectionEvent answer{};
        answer.type = SelectionNotify;
        answer.display = d;
        answer.requestor = r.requestor;
        answer.selection = r.selection;
        answer.target = r.target;
        answer.time = r.time;
        answer.property = r.property;
        if (manner == "late" && r.target != targets)
            usleep(1500000);
        // Said before the answer goes out, so a reader that has its answers has been counted.
        if (manner == "flood" && r.target != targets) {
            std::printf("asked\n");
            std::fflush(stdout);
        }
        if (r.target == targets && incremental) {
            const Atom offered[] = {targets, plain, big, html};
            XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), int(sizeof offered / sizeof offered[0]));
        } else if (r.target == targets && manner == "flood") {
            std::vector<Atom> offered = {targets, plain, png};
            const Atom swollen = XInternAtom(d, ("application/x-" + std::string(4000, 'n')).c_str(), False);
            offered.insert(offered.end(), 20000, swollen);
            for (int i = 0; i < 2000; ++i)
                offered.push_back(XInternAtom(d, ("application/x-flood-" + std::to_string(i)).c_str(), False));
            XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered.data()), int(offered.size()));
        } else if (r.target == targets) {
            // One atom that does not exist: a reader must not fall over it.
            const Atom bogus = 0x1ffffff0;
            const Atom offered[] = {targets, utf8, plain, png, bogus, big, refused};
            XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), int(sizeof offered / sizeof offered[0]));
        } else if (manner == "targets") {
            continue;  // never answers a request for data
        } else if (r.target == plain || r.target == utf8) {
            XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
        } else if (r.target == png) {
            XChangeProperty(d, r.requestor, r.property, png, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(image.data()), int(image.size()));
        } else if (r.target == html && incremental) {
            XChangeProperty(d, r.requestor, r.property, html, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(markup.data()), int(markup.size()));
        } else if (r.target == big && incremental) {
            // Pieces follow as the reader deletes the property; it must be watched first.
            XSelectInput(d, r.requestor, PropertyChangeMask);
            const long announced = manner == "incr-understated" ? 1 : large;
            XChangeProperty(d, r.requestor, r.property, incr, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&announced), 1);
            transfer = Transfer{r.requestor, r.property, big, 0, 0, false};
        } else if (r.target == big) {
            XChangeProperty(d, r.requestor, r.property, big, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
        } else {
            answer.property = None;
        }
        XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&answer));
        XFlush(d);
    }
}
