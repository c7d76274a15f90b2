#pragma once

#include "platform/KeyEvents.h"
#include "platform/linux/KeyEventFanOut.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QFileSystemWatcher;
class QSocketNotifier;

// Watching the keys through the keyboards' own input devices (/dev/input/event*), where the
// desktop lets no application watch them (Wayland without a shortcuts portal). The devices are
// readable only by members of the `input` group, and every key the user types passes through
// here, so the route is taken only when the user asked for it. It watches and never types (the
// paste goes through another route) and cannot keep a key from other applications: a hotkey's
// filter sees its key, and the focused application still gets it.
class EvdevKeyEvents : public KeyEvents {
public:
    // Opens every keyboard in folder now and each one plugged in later; an empty folder opens
    // none (sources come from addSource).
    explicit EvdevKeyEvents(const QString& folder = QStringLiteral("/dev/input"));
    ~EvdevKeyEvents() override;
    EvdevKeyEvents(const EvdevKeyEvents&) = delete;
    EvdevKeyEvents& operator=(const EvdevKeyEvents&) = delete;

    // What the folder's keyboards allow this user.
    struct Access {
        int readable = 0;  // keyboards this process can open
        int denied = 0;    // keyboards it may not read (not in the input group)
    };
    static Access probe(const QString& folder = QStringLiteral("/dev/input"));

    // The keys a device holds down now, as the kernel tells it (none when it cannot be asked).
    using KeyState = std::function<std::optional<QSet<unsigned short>>()>;
    // Reads kernel input events (struct input_event) from fd, which it then owns. After the kernel
    // dropped events, keyState (by default the device's own, EVIOCGKEY) says which keys are still down.
    void addSource(int fd, const QString& name, KeyState keyState = {});
    int sourceCount() const { return int(m_sources.size()); }
    // Why the layer cannot work (empty while it can).
    QString unavailableReason() const;

    bool isAvailable() override;
    KeyWatch keyWatch() override { return isAvailable() ? KeyWatch::inputDevices : KeyWatch::none; }
    Handle addMonitor(unsigned mask, std::function<void(const KeyEvent&)> observer) override;
    void removeMonitor(Handle handle) override;
    Handle addHotkeyTap(quint16 keyCode, quint64 modifiers, std::function<bool(const KeyEvent&)> filter) override;
    void enableTap(Handle) override {}
    void removeTap(Handle handle) override;
    quint64 currentModifierFlags() override;
    void postPaste() override;
    void postDelete(int count) override;

    // The app's key event for one key change of the kernel's (value: 0 up, 1 down, 2 repeat),
    // with the modifiers held after it, on a US layout; nothing for keys without a code or text.
    struct Translation {
        bool known = false;
        bool modifier = false;
        KeyEvent event;
    };
    static Translation translate(unsigned short code, int value, quint64 modifierFlags);
    // The flag a held key sets (fn for Right Ctrl); 0 for other keys.
    static quint64 modifierFlag(unsigned short code);

private:
    struct Source {
        int fd = -1;
        QString name;
        std::unique_ptr<QSocketNotifier> notifier;
        QByteArray pending;        // the part of an event a read split
        QSet<unsigned short> down;  // keys held on this device
        KeyState keyState;
        bool dropping = false;      // events are skipped up to the report after SYN_DROPPED
    };

    void openKeyboards();
    void read(int fd);
    void closeSource(int fd, const QString& why);
    void handleKey(Source& source, unsigned short code, int value);
    void resync(int fd);
    void deliver(const KeyEvent& event);
    quint64 heldFlags() const;

    QString m_folder;
    std::unique_ptr<QFileSystemWatcher> m_watcher;
    std::map<int, Source> m_sources;  // by file descriptor
    QSet<QString> m_openPaths;
    int m_denied = 0;
    Handle m_next = 1;
    KeyEventFanOut::Monitors m_monitors;
    std::map<Handle, std::function<bool(const KeyEvent&)>> m_taps;
};
