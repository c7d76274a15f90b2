// Owns the X11 CLIPBOARD for the clipboard tests, in one of three manners:
//   clipboard-owner silent        never answers any request (a hung application)
//   clipboard-owner targets       names its formats, then never answers a request for data
//   clipboard-owner serve BYTES   answers text/plain and image/png, and application/x-large of
//                                 BYTES bytes; refuses application/x-refused; also names an atom
//                                 that does not exist
// Prints "ready" once it owns the selection and runs until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    const std::string manner = argc > 1 ? argv[1] : "silent";
    const long large = argc > 2 ? std::atol(argv[2]) : 0;
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return 2;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom targets = XInternAtom(d, "TARGETS", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom plain = XInternAtom(d, "text/plain", False);
    const Atom png = XInternAtom(d, "image/png", False);
    const Atom big = XInternAtom(d, "application/x-large", False);
    const Atom refused = XInternAtom(d, "application/x-refused", False);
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
    const std::vector<char> bytes(size_t(large), 'x');
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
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
        if (r.target == targets) {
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
