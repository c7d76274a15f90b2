// kiv-burst: one client sends COUNT requests for the CLIPBOARD at once, alternating
// its text and its list of targets, all into one property of its window, as a hostile or broken
// reader does, and prints how long the owner took to answer them all. The owner answers on its
// main thread, so the figure is how long a burst holds it (make clipboard-bench runs it against
// Kiv's keeper and against `xclip -i`).
//
//   kiv-burst [COUNT]        (default 40000; DISPLAY must name a running X server)
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>

namespace {
xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply
        = xcb_intern_atom_reply(c, xcb_intern_atom(c, false, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return a;
}
}  // namespace

int main(int argc, char* argv[])
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 40000;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "no X server\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
        XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t clipboard = atom(c, "CLIPBOARD");
    const xcb_atom_t targets[] = {atom(c, "UTF8_STRING"), atom(c, "TARGETS")};
    const xcb_atom_t property = atom(c, "KIV_BURST");
    const auto start = std::chrono::steady_clock::now();
    int answered = 0;
    const auto take = [&] {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            answered += (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
            std::free(event);
        }
    };
    for (int i = 0; i < count; ++i) {
        xcb_convert_selection(c, window, clipboard, targets[i % 2], property, XCB_CURRENT_TIME);
        if (i % 256 == 255) {
            xcb_flush(c);
            take();
        }
    }
    xcb_flush(c);
    const auto deadline = start + std::chrono::seconds(120);
    while (answered < count && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&fd, 1, 100);
        take();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d of %d requests answered in %.2f s\n", answered, count, seconds);
    xcb_disconnect(c);
    return answered == count ? 0 : 1;
}
