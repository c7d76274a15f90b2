#include "platform/linux/EvdevKeyEvents.h"

#include "core/Log.h"
#include "platform/linux/X11KeyTable.h"
#include "vocabulary/KeyCodes.h"

#include <QDir>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QTimer>

#include <X11/keysym.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

struct Keys {
    unsigned short code;
    unsigned long base;
    unsigned long shifted;
};

// The keyboard's keys by position, as a US layout names them: the app's vocabulary is positional,
// and a key's text only has to tell typing from a shortcut.
constexpr Keys keys[] = {
    {KEY_ESC, XK_Escape, XK_Escape}, {KEY_1, XK_1, XK_exclam}, {KEY_2, XK_2, XK_at}, {KEY_3, XK_3, XK_numbersign},
    {KEY_4, XK_4, XK_dollar}, {KEY_5, XK_5, XK_percent}, {KEY_6, XK_6, XK_asciicircum}, {KEY_7, XK_7, XK_ampersand},
    {KEY_8, XK_8, XK_asterisk}, {KEY_9, XK_9, XK_parenleft}, {KEY_0, XK_0, XK_parenright},
    {KEY_MINUS, XK_minus, XK_underscore}, {KEY_EQUAL, XK_equal, XK_plus}, {KEY_BACKSPACE, XK_BackSpace, XK_BackSpace},
    {KEY_TAB, XK_Tab, XK_ISO_Left_Tab}, {KEY_Q, XK_q, XK_Q}, {KEY_W, XK_w, XK_W}, {KEY_E, XK_e, XK_E},
    {KEY_R, XK_r, XK_R}, {KEY_T, XK_t, XK_T}, {KEY_Y, XK_y, XK_Y}, {KEY_U, XK_u, XK_U}, {KEY_I, XK_i, XK_I},
    {KEY_O, XK_o, XK_O}, {KEY_P, XK_p, XK_P}, {KEY_LEFTBRACE, XK_bracketleft, XK_braceleft},
    {KEY_RIGHTBRACE, XK_bracketright, XK_braceright}, {KEY_ENTER, XK_Return, XK_Return},
    {KEY_LEFTCTRL, XK_Control_L, XK_Control_L}, {KEY_A, XK_a, XK_A}, {KEY_S, XK_s, XK_S}, {KEY_D, XK_d, XK_D},
    {KEY_F, XK_f, XK_F}, {KEY_G, XK_g, XK_G}, {KEY_H, XK_h, XK_H}, {KEY_J, XK_j, XK_J}, {KEY_K, XK_k, XK_K},
    {KEY_L, XK_l, XK_L}, {KEY_SEMICOLON, XK_semicolon, XK_colon}, {KEY_APOSTROPHE, XK_apostrophe, XK_quotedbl},
    {KEY_GRAVE, XK_grave, XK_asciitilde}, {KEY_LEFTSHIFT, XK_Shift_L, XK_Shift_L},
    {KEY_BACKSLASH, XK_backslash, XK_bar}, {KEY_Z, XK_z, XK_Z}, {KEY_X, XK_x, XK_X}, {KEY_C, XK_c, XK_C},
    {KEY_V, XK_v, XK_V}, {KEY_B, XK_b, XK_B}, {KEY_N, XK_n, XK_N}, {KEY_M, XK_m, XK_M},
    {KEY_COMMA, XK_comma, XK_less}, {KEY_DOT, XK_period, XK_greater}, {KEY_SLASH, XK_slash, XK_question},
    {KEY_RIGHTSHIFT, XK_Shift_R, XK_Shift_R}, {KEY_LEFTALT, XK_Alt_L, XK_Alt_L}, {KEY_SPACE, XK_space, XK_space},
    {KEY_CAPSLOCK, XK_Caps_Lock, XK_Caps_Lock}, {KEY_F1, XK_F1, XK_F1}, {KEY_F2, XK_F2, XK_F2},
    {KEY_F3, XK_F3, XK_F3}, {KEY_F4, XK_F4, XK_F4}, {KEY_F5, XK_F5, XK_F5}, {KEY_F6, XK_F6, XK_F6},
    {KEY_F7, XK_F7, XK_F7}, {KEY_F8, XK_F8, XK_F8}, {KEY_F9, XK_F9, XK_F9}, {KEY_F10, XK_F10, XK_F10},
    {KEY_F11, XK_F11, XK_F11}, {KEY_F12, XK_F12, XK_F12}, {KEY_KPENTER, XK_KP_Enter, XK_KP_Enter},
    {KEY_RIGHTCTRL, XK_Control_R, XK_Control_R}, {KEY_RIGHTALT, XK_Alt_R, XK_Alt_R},
    {KEY_HOME, XK_Home, XK_Home}, {KEY_UP, XK_Up, XK_Up}, {KEY_PAGEUP, XK_Prior, XK_Prior},
    {KEY_LEFT, XK_Left, XK_Left}, {KEY_RIGHT, XK_Right, XK_Right}, {KEY_END, XK_End, XK_End},
    {KEY_DOWN, XK_Down, XK_Down}, {KEY_PAGEDOWN, XK_Next, XK_Next}, {KEY_DELETE, XK_Delete, XK_Delete},
    {KEY_LEFTMETA, XK_Super_L, XK_Super_L}, {KEY_RIGHTMETA, XK_Super_R, XK_Super_R},
};

const Keys* find(unsigned short code)
{
    for (const Keys& entry : keys)
        if (entry.code == code)
            return &entry;
    return nullptr;
}

// A keyboard types letters; mice, power buttons and lid switches report EV_KEY too.
bool isKeyboard(libevdev* device)
{
    return libevdev_has_event_type(device, EV_KEY) && libevdev_has_event_code(device, EV_KEY, KEY_A)
        && libevdev_has_event_code(device, EV_KEY, KEY_SPACE);
}

QStringList eventNodes(const QString& folder)
{
    QStringList nodes;
    for (const QString& name : QDir(folder).entryList({QStringLiteral("event*")}, QDir::System | QDir::Files))
        nodes << folder + QLatin1Char('/') + name;
    return nodes;
}

// The node's file, opened for reading when it is a keyboard; -1 otherwise (errno EACCES when it
// may not be read).
int openKeyboard(const QString& path, QString* name)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    libevdev* device = nullptr;
    if (libevdev_new_from_fd(fd, &device) != 0) {
        ::close(fd);
        errno = ENODEV;
        return -1;
    }
    const bool keyboard = isKeyboard(device);
    if (name)
        *name = QString::fromUtf8(libevdev_get_name(device));
    libevdev_free(device);
    if (!keyboard) {
        ::close(fd);
        errno = ENODEV;
        return -1;
    }
    return fd;
}

}  // namespace

EvdevKeyEvents::EvdevKeyEvents(const QString& folder)
    : m_folder(folder)
{
    if (m_folder.isEmpty())
        return;
    openKeyboards();
    // A keyboard plugged in later; its node gets the input group's access a moment after it appears.
    m_watcher = std::make_unique<QFileSystemWatcher>(QStringList{m_folder});
    QObject::connect(m_watcher.get(), &QFileSystemWatcher::directoryChanged, m_watcher.get(), [this] {
        openKeyboards();
        QTimer::singleShot(1000, m_watcher.get(), [this] { openKeyboards(); });
    });
}

EvdevKeyEvents::~EvdevKeyEvents()
{
    for (auto& [fd, source] : m_sources) {
        source.notifier.reset();
        ::close(fd);
    }
}

EvdevKeyEvents::Access EvdevKeyEvents::probe(const QString& folder)
{
    Access access;
    for (const QString& path : eventNodes(folder)) {
        const int fd = openKeyboard(path, nullptr);
        if (fd >= 0) {
            ++access.readable;
            ::close(fd);
        } else if (errno == EACCES || errno == EPERM) {
            ++access.denied;
        }
    }
    return access;
}

void EvdevKeyEvents::openKeyboards()
{
    int denied = 0;
    for (const QString& path : eventNodes(m_folder)) {
        if (m_openPaths.contains(path))
            continue;
        QString name;
        const int fd = openKeyboard(path, &name);
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM)
                ++denied;
            continue;
        }
        m_openPaths.insert(path);
        addSource(fd, path + QStringLiteral(" (") + name + QLatin1Char(')'));
    }
    m_denied = denied;
}

namespace {
std::optional<QSet<unsigned short>> deviceKeyState(int fd)
{
    unsigned long bits[KEY_MAX / (8 * sizeof(unsigned long)) + 1] = {};
    if (::ioctl(fd, EVIOCGKEY(sizeof bits), bits) < 0)
        return std::nullopt;
    QSet<unsigned short> down;
    constexpr std::size_t perWord = 8 * sizeof(unsigned long);
    for (std::size_t code = 0; code <= KEY_MAX; ++code)
        if (bits[code / perWord] & (1UL << (code % perWord)))
            down.insert(static_cast<unsigned short>(code));
    return down;
}
}  // namespace

void EvdevKeyEvents::addSource(int fd, const QString& name, KeyState keyState)
{
    Source& source = m_sources[fd];
    source.fd = fd;
    source.name = name;
    source.keyState = keyState ? std::move(keyState) : KeyState([fd] { return deviceKeyState(fd); });
    source.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(source.notifier.get(), &QSocketNotifier::activated, source.notifier.get(), [this, fd] { read(fd); });
    Log::line(QStringLiteral("[KIV-KEYS] watching the keyboard %1").arg(name));
}

QString EvdevKeyEvents::unavailableReason() const
{
    if (!m_sources.empty())
        return {};
    if (m_denied > 0)
        return QStringLiteral("the keyboards in %1 may be read only by members of the input group").arg(m_folder);
    return QStringLiteral("no keyboard device was found");
}

void EvdevKeyEvents::read(int fd)
{
    auto it = m_sources.find(fd);
    if (it == m_sources.end())
        return;
    char buffer[64 * sizeof(input_event)];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0) {
            closeSource(fd, got == 0 ? QStringLiteral("it closed") : QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        it = m_sources.find(fd);
        if (it == m_sources.end())
            return;
        it->second.pending.append(buffer, got);
        while (it->second.pending.size() >= qsizetype(sizeof(input_event))) {
            input_event event;
            std::memcpy(&event, it->second.pending.constData(), sizeof event);
            it->second.pending.remove(0, sizeof event);
            if (it->second.dropping) {
                // What follows a drop up to the next report is a partial frame: the device's own
                // state says where the keys stand once it is over.
                if (event.type == EV_SYN && event.code == SYN_REPORT) {
                    it->second.dropping = false;
                    resync(fd);
                }
            } else if (event.type == EV_KEY) {
                handleKey(it->second, event.code, event.value);
            } else if (event.type == EV_SYN && event.code == SYN_DROPPED) {
                Log::line(QStringLiteral("[KIV-KEYS] %1 dropped events").arg(it->second.name));
                it->second.dropping = true;
            }
            // A handler may have closed this source (or others).
            it = m_sources.find(fd);
            if (it == m_sources.end())
                return;
        }
    }
}

void EvdevKeyEvents::closeSource(int fd, const QString& why)
{
    auto it = m_sources.find(fd);
    if (it == m_sources.end())
        return;
    Log::line(QStringLiteral("[KIV-KEYS] stopped watching the keyboard %1: %2").arg(it->second.name, why));
    const QSet<unsigned short> held = it->second.down;
    // The notifier is deleted later: this may run inside its own signal.
    it->second.notifier->setEnabled(false);
    it->second.notifier.release()->deleteLater();
    ::close(fd);
    m_sources.erase(it);
    for (auto path = m_openPaths.begin(); path != m_openPaths.end();) {
        if (!QFile::exists(*path))
            path = m_openPaths.erase(path);
        else
            ++path;
    }
    // Modifiers held on a keyboard that went away are let go.
    for (const unsigned short code : held) {
        if (modifierFlag(code) == 0)
            continue;
        const Translation released = translate(code, 0, heldFlags());
        if (released.known)
            deliver(released.event);
    }
}

quint64 EvdevKeyEvents::modifierFlag(unsigned short code)
{
    const Keys* entry = find(code);
    return entry ? X11KeyTable::modifierFlagForKeysym(entry->base) : 0;
}

EvdevKeyEvents::Translation EvdevKeyEvents::translate(unsigned short code, int value, quint64 modifierFlags)
{
    Translation translation;
    const Keys* entry = find(code);
    if (!entry)
        return translation;
    KeyEvent& event = translation.event;
    event.keyCode = X11KeyTable::virtualKeyForKeysym(entry->base);
    event.modifierFlags = modifierFlags;
    translation.modifier = X11KeyTable::isModifierKeysym(entry->base);
    if (translation.modifier) {
        // A lock (Caps Lock) changes no flag the app reads.
        if (event.keyCode == VirtualKey::unknown || value == 2)
            return translation;
        event.type = KeyEvent::Type::flagsChanged;
        translation.known = true;
        return translation;
    }
    event.type = value == 0 ? KeyEvent::Type::keyUp : KeyEvent::Type::keyDown;
    event.isRepeat = value == 2;
    event.charactersIgnoringModifiers = X11KeyTable::charactersForKeysym(entry->base);
    event.characters = X11KeyTable::charactersForKeysym((modifierFlags & ModifierFlag::shift) ? entry->shifted : entry->base);
    translation.known = event.keyCode != VirtualKey::unknown || !event.characters.isEmpty();
    return translation;
}

void EvdevKeyEvents::handleKey(Source& source, unsigned short code, int value)
{
    if (value == 0) {
        // A key held before we started watching: its release is no news.
        if (!source.down.remove(code))
            return;
    } else if (value == 1) {
        source.down.insert(code);
    } else if (value != 2 || !source.down.contains(code)) {
        return;
    }
    const Translation translation = translate(code, value, heldFlags());
    if (translation.known)
        deliver(translation.event);
}

// Keys released while events were lost are let go, so that none stays held (a hold that never
// ends). A key pressed meanwhile is left out: its press is no news by the time it is known.
void EvdevKeyEvents::resync(int fd)
{
    auto it = m_sources.find(fd);
    if (it == m_sources.end())
        return;
    const std::optional<QSet<unsigned short>> now = it->second.keyState();
    const QSet<unsigned short> held = it->second.down;
    for (const unsigned short code : held) {
        if (now && now->contains(code))
            continue;
        // A handler may have closed this source.
        it = m_sources.find(fd);
        if (it == m_sources.end())
            return;
        handleKey(it->second, code, 0);
    }
}

quint64 EvdevKeyEvents::heldFlags() const
{
    quint64 flags = 0;
    for (const auto& [fd, source] : m_sources)
        for (const unsigned short code : source.down)
            flags |= modifierFlag(code);
    return flags;
}

void EvdevKeyEvents::deliver(const KeyEvent& event)
{
    const bool keyChange = event.type == KeyEvent::Type::keyDown || event.type == KeyEvent::Type::keyUp;
    if (keyChange && !KeyEventFanOut::passesTaps(m_taps, event, [](const auto& filter) { return filter; }))
        return;
    KeyEventFanOut::notifyMonitors(m_monitors, event);
}

bool EvdevKeyEvents::isAvailable() { return !m_sources.empty(); }

KeyEvents::Handle EvdevKeyEvents::addMonitor(unsigned mask, std::function<void(const KeyEvent&)> observer)
{
    const Handle handle = m_next++;
    m_monitors[handle] = {mask, std::move(observer)};
    return handle;
}

void EvdevKeyEvents::removeMonitor(Handle handle) { m_monitors.erase(handle); }

KeyEvents::Handle EvdevKeyEvents::addHotkeyTap(quint16, quint64, std::function<bool(const KeyEvent&)> filter)
{
    const Handle handle = m_next++;
    m_taps[handle] = std::move(filter);
    return handle;
}

void EvdevKeyEvents::removeTap(Handle handle) { m_taps.erase(handle); }

quint64 EvdevKeyEvents::currentModifierFlags() { return heldFlags(); }

void EvdevKeyEvents::postPaste()
{
    Log::line(QStringLiteral("[KIV-KEYS] the input devices only watch keys; the paste needs another route"));
}

void EvdevKeyEvents::postDelete(int)
{
    Log::line(QStringLiteral("[KIV-KEYS] the input devices only watch keys; deleting needs another route"));
}
