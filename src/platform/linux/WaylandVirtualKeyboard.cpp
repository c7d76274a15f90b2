/*
 * Types chords into the focused application over the wlroots virtual-keyboard protocol. create()
 * binds the seat and the keyboard manager, makes a keyboard and hands it the fixed keymap from
 * keymapText() through a sealed memory file. It keeps the keyboard only if a round trip shows the
 * compositor accepted it. postPaste() and postDelete() check the connection, then go through
 * type(), which queues key and modifier events stamped by milliseconds() and flushes them
 * together.
 */
#include "platform/linux/WaylandVirtualKeyboard.h"

#include "core/Log.h"
#include "platform/linux/TerminalApps.h"
#include "platform/linux/WaylandConnection.h"

#include <QElapsedTimer>
#include <wayland-client.h>

#include "virtual-keyboard-unstable-v1-client.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
// Real-modifier bits of an XKB keymap: Shift is the first, Control the third.
constexpr uint32_t shiftMask = 1u << 0;
constexpr uint32_t controlMask = 1u << 2;

// Each of the two modifier keys maps to its XKB bit. Any other key, such as keyV, gives 0, so
// pressing it changes no modifier state.
uint32_t maskOf(unsigned key)
{
    if (key == WaylandVirtualKeyboard::leftControl)
        return controlMask;
    if (key == WaylandVirtualKeyboard::leftShift)
        return shiftMask;
    return 0;
}

// Event times are milliseconds since the first call. The static timer is built and started once,
// and its 64-bit count is cut to the 32 bits the protocol carries.
uint32_t milliseconds()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return uint32_t(clock.elapsed());
}

// A sealed memory file holding the keymap and its terminating zero, which the compositor maps.
int keymapFile(const QByteArray& text)
{
    const int fd = ::memfd_create("kiv-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    // The size counts one byte past the text, because a QByteArray's constData() ends in a zero.
    // The file therefore holds the keymap and its terminator, and create() sends the same size.
    const qsizetype size = text.size() + 1;
    qsizetype written = 0;
    // write() may take less than it was asked to, so the loop goes on from where it stopped. A
    // failed or zero write closes the file and returns -1.
    while (written < size) {
        const ssize_t n = ::write(fd, text.constData() + written, size_t(size - written));
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        written += n;
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    return fd;
}
}  // namespace

// Kernel codes become these XKB codes by adding 8: leftControl 29 is <LCTL> 37, leftShift 42 is
// <LFSH> 50, keyV 47 is <AB04> 55 and backspace 14 is <BKSP> 22.
QByteArray WaylandVirtualKeyboard::keymapText()
{
    // XKB key codes are the kernel's plus 8. GTK 3 on Wayland never looks at a keymap's highest
    // key code when it matches its key bindings, so Ctrl+V on it would paste nothing in a GTK
    // field: a key without symbols stays above the keys we send.
    return QByteArrayLiteral(
        "xkb_keymap {\n"
        "xkb_keycodes \"kiv\" {\n"
        "  minimum = 8;\n"
        "  maximum = 255;\n"
        "  <BKSP> = 22;\n"
        "  <LCTL> = 37;\n"
        "  <LFSH> = 50;\n"
        "  <AB04> = 55;\n"
        "  <I255> = 255;\n"
        "};\n"
        "xkb_types \"kiv\" { include \"complete\" };\n"
        "xkb_compatibility \"kiv\" { include \"complete\" };\n"
        "xkb_symbols \"kiv\" {\n"
        "  key <BKSP> { [ BackSpace ] };\n"
        "  key <LCTL> { [ Control_L ] };\n"
        "  key <LFSH> { [ Shift_L ] };\n"
        "  key <AB04> { [ v, V ] };\n"
        "  modifier_map Control { <LCTL> };\n"
        "  modifier_map Shift { <LFSH> };\n"
        "};\n"
        "};\n");
}

std::shared_ptr<WaylandVirtualKeyboard> WaylandVirtualKeyboard::create(std::shared_ptr<WaylandConnection> connection)
{
    // Both globals must be advertised before binding, and version 1 of each is enough for the
    // requests used here.
    if (!connection || !connection->offers("zwp_virtual_keyboard_manager_v1") || !connection->offers("wl_seat"))
        return nullptr;
    auto* seat = connection->bind<wl_seat>(&wl_seat_interface, 1);
    auto* manager = connection->bind<zwp_virtual_keyboard_manager_v1>(&zwp_virtual_keyboard_manager_v1_interface, 1);
    if (!seat || !manager)
        return nullptr;
    zwp_virtual_keyboard_v1* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
    const int fd = keymapFile(keymapText());
    // On failure the three new objects are destroyed, keyboard first, before giving up.
    if (fd < 0) {
        Log::line(QStringLiteral("[KIV-KEYS] cannot hand the compositor a keymap; no virtual keyboard"));
        zwp_virtual_keyboard_v1_destroy(keyboard);
        zwp_virtual_keyboard_manager_v1_destroy(manager);
        wl_seat_destroy(seat);
        return nullptr;
    }
    // The size given matches the file: the same literal plus its zero byte.
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(keymapText().size() + 1));
    ::close(fd);
    // A compositor that keeps the protocol from untrusted clients answers with an error, which
    // ends the connection: only a keyboard that survived the round trip is one.
    if (!connection->roundtrip()) {
        Log::line(QStringLiteral("[KIV-KEYS] the compositor refused us a virtual keyboard"));
        return nullptr;
    }
    return std::shared_ptr<WaylandVirtualKeyboard>(
        new WaylandVirtualKeyboard(std::move(connection), seat, manager, keyboard));
}

WaylandVirtualKeyboard::WaylandVirtualKeyboard(std::shared_ptr<WaylandConnection> connection, wl_seat* seat,
    zwp_virtual_keyboard_manager_v1* manager, zwp_virtual_keyboard_v1* keyboard)
    : m_connection(std::move(connection))
    , m_seat(seat)
    , m_manager(manager)
    , m_keyboard(keyboard)
{
}

WaylandVirtualKeyboard::~WaylandVirtualKeyboard()
{
    // A broken connection takes no more requests, so the objects are left as they are.
    if (m_connection->isBroken())
        return;
    zwp_virtual_keyboard_v1_destroy(m_keyboard);
    zwp_virtual_keyboard_manager_v1_destroy(m_manager);
    wl_seat_destroy(m_seat);
    // Flushing sends the destroy requests now instead of leaving them queued.
    m_connection->flush();
}

bool WaylandVirtualKeyboard::isAvailable() { return !m_connection->isBroken(); }

void WaylandVirtualKeyboard::type(const QList<unsigned>& modifiers, unsigned key, int times)
{
    // held tracks the depressed modifier bits that are sent after each press and release. For
    // {leftControl, leftShift} it goes to 4, then 5; V is tapped; then Shift and Control are
    // released, giving 4, then 0.
    uint32_t held = 0;
    for (const unsigned modifier : modifiers) {
        zwp_virtual_keyboard_v1_key(m_keyboard, milliseconds(), modifier, WL_KEYBOARD_KEY_STATE_PRESSED);
        held |= maskOf(modifier);
        zwp_virtual_keyboard_v1_modifiers(m_keyboard, held, 0, 0, 0);
    }
    // The key is tapped times times under the same held modifiers. With times at 0 or below
    // nothing is tapped, but the modifiers are still pressed and released.
    for (int i = 0; i < times; ++i) {
        zwp_virtual_keyboard_v1_key(m_keyboard, milliseconds(), key, WL_KEYBOARD_KEY_STATE_PRESSED);
        zwp_virtual_keyboard_v1_key(m_keyboard, milliseconds(), key, WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
        zwp_virtual_keyboard_v1_key(m_keyboard, milliseconds(), *it, WL_KEYBOARD_KEY_STATE_RELEASED);
        held &= ~maskOf(*it);
        zwp_virtual_keyboard_v1_modifiers(m_keyboard, held, 0, 0, 0);
    }
    // Every event above was only queued; this flush hands them all to the compositor at once.
    m_connection->flush();
}

void WaylandVirtualKeyboard::postPaste()
{
    if (!isAvailable())
        return;
    // A terminal gets Ctrl+Shift+V, and any other application gets Ctrl+V.
    if (TerminalApps::frontmostIsTerminal())
        type({leftControl, leftShift}, keyV, 1);
    else
        type({leftControl}, keyV, 1);
}

void WaylandVirtualKeyboard::postDelete(int count)
{
    // A count below 1 sends nothing. A count of 3 sends three Backspace taps with no modifier.
    if (!isAvailable() || count < 1)
        return;
    type({}, backspace, count);
}
