// Owns the clipboard of a wlroots compositor (through data control) for the clipboard tests, in one
// of these manners:
//   wayland-clipboard-owner silent        names its formats, then never answers a request for data
//   wayland-clipboard-owner serve BYTES   answers text/plain, UTF8_STRING and image/png, and
//                                         application/x-large of BYTES bytes
//   wayland-clipboard-owner stall BYTES   serves as above, but sends only the first 64 KiB of
//                                         application/x-large and keeps its end open
//   wayland-clipboard-owner late BYTES    serves as above, but begins application/x-large only
//                                         a second after it was asked, as a slow-starting owner
//   wayland-clipboard-owner slow BYTES    serves as above, sending application/x-large in pieces
//                                         of 64 KiB with 50 ms between them: slow but steady
//   wayland-clipboard-owner flood         serves as above, and names so many formats more that their
//                                         list is twice what a connection's socket holds: every
//                                         data-control client that does not read meanwhile falls
//                                         behind, and the compositor drops it
// Connects to WAYLAND_DISPLAY. Prints "ready" once its contents are the selection (a flood: once
// the compositor has also found the other clients' connections full), then one line "sent
// <format>" for each answered request, and runs until killed or its selection is replaced
// ("cancelled"). A flood's own connection may be dropped as well; it then ends after "ready".
#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
std::string manner;
long large = 0;
// application/x-large, made once before the owner takes the clipboard: a paste waits only on
// the writing, as with an owner that holds its contents.
std::string largeData;
std::vector<int> held;  // the silent owner's open pipes: the reader waits on them

void writeAll(int fd, const std::string& data)
{
    size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n <= 0)
            return;
        at += size_t(n);
    }
}

void onSend(void*, zwlr_data_control_source_v1*, const char* mimeType, int32_t fd)
{
    if (manner == "silent") {
        held.push_back(fd);
        return;
    }
    const std::string type = mimeType;
    if (type == "text/plain" || type == "UTF8_STRING")
        writeAll(fd, "kept text");
    else if (type == "image/png")
        writeAll(fd, "\x89PNG not really");
    else if (type == "application/x-large" && (manner == "stall" || manner == "slow")) {
        const std::string& all = largeData;
        const size_t piece = 64 * 1024;
        for (size_t at = 0; at < all.size(); at += piece) {
            if (at > 0 && manner == "stall") {
                held.push_back(fd);
                return;
            }
            if (at > 0)
                usleep(50000);
            writeAll(fd, all.substr(at, piece));
        }
    } else if (type == "application/x-large" && manner == "late") {
        sleep(1);
        writeAll(fd, largeData);
    } else if (type == "application/x-large")
        writeAll(fd, largeData);
    ::close(fd);
    std::printf("sent %s\n", mimeType);
    std::fflush(stdout);
}

void onCancelled(void*, zwlr_data_control_source_v1*)
{
    std::printf("cancelled\n");
    std::fflush(stdout);
    std::exit(0);
}

const zwlr_data_control_source_v1_listener sourceListener = {onSend, onCancelled};

// libwayland-server drops a client whose events no longer fit once the socket (its send buffer,
// the size of ours) and its own 4 KiB queue are full. Each offer of the flood takes at least 36
// bytes (header, length, "application/x-flood-N" padded).
long floodSize(int fd)
{
    int sendBuffer = 0;
    socklen_t size = sizeof sendBuffer;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size) != 0)
        sendBuffer = 4 << 20;
    const long held = long(sendBuffer) + 2 * 4096;
    return 2 * held / 36;
}

// A client whose events overflowed is only dropped when the compositor next tries its socket: at
// the flush before it sleeps, or when the client reads. If the client drained its socket before
// that flush, the flush would succeed and the client live on until it next sends a request. A
// roundtrip on a connection made now is answered at a flush that comes after the burst and tries
// the older clients first, while they have not read yet (they read once we say "ready"); from then
// on the compositor waits for their sockets to drain, and drops them when they do.
void awaitFlushOfOthers()
{
    wl_display* witness = wl_display_connect(nullptr);
    if (!witness)
        std::exit(2);
    wl_display_roundtrip(witness);
    wl_display_disconnect(witness);
}

wl_seat* seat = nullptr;
zwlr_data_control_manager_v1* manager = nullptr;

void onGlobal(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t)
{
    if (std::strcmp(interface, "wl_seat") == 0 && !seat)
        seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (std::strcmp(interface, "zwlr_data_control_manager_v1") == 0)
        manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};
}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    manner = argc > 1 ? argv[1] : "silent";
    large = argc > 2 ? std::atol(argv[2]) : 0;
    if (manner != "flood")
        largeData.assign(size_t(large), 'x');
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return 2;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, nullptr);
    wl_display_roundtrip(display);
    if (!seat || !manager)
        return 3;
    zwlr_data_control_device_v1* device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
    zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(manager);
    zwlr_data_control_source_v1_add_listener(source, &sourceListener, nullptr);
    for (const char* type : {"text/plain", "UTF8_STRING", "TEXT", "image/png", "application/x-large"})
        zwlr_data_control_source_v1_offer(source, type);
    if (manner == "flood") {
        large = floodSize(wl_display_get_fd(display));
        for (long i = 0; i < large; ++i) {
            zwlr_data_control_source_v1_offer(source, ("application/x-flood-" + std::to_string(i)).c_str());
            // The client's buffer is small: hand each few requests on before it fills.
            while (i % 16 == 0 && wl_display_flush(display) < 0 && errno == EAGAIN) {
                pollfd out{wl_display_get_fd(display), POLLOUT, 0};
                ::poll(&out, 1, 1000);
            }
        }
    }
    zwlr_data_control_device_v1_set_selection(device, source);
    // Done, or the connection dropped: either way the compositor has handled the selection and
    // written its offer to every data-control client, and the burst overflowed those not reading.
    wl_display_roundtrip(display);
    if (manner == "flood")
        awaitFlushOfOthers();
    std::printf("ready\n");
    std::fflush(stdout);
    while (wl_display_dispatch(display) >= 0) {
    }
    return 0;
}
