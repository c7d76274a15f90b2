#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

struct wl_display;
struct wl_registry;
struct wl_interface;

// A connection of our own to the session's Wayland compositor, for the protocols Qt does not speak
// for us (keyboard input, clipboard control, the card's layer). Independent of the platform Qt's
// windows use. Main thread; its events are read from the Qt event loop.
class WaylandConnection : public QObject {
    Q_OBJECT
public:
    struct Global {
        uint32_t name = 0;
        QByteArray interface;
        uint32_t version = 0;
    };

    // Connects to the compositor that `display` names (WAYLAND_DISPLAY when empty: a socket name
    // in XDG_RUNTIME_DIR or an absolute path) and reads its globals; nullptr when none answers.
    static std::shared_ptr<WaylandConnection> connectTo(const QString& display = {});
    // Whether this session is a Wayland session (WAYLAND_DISPLAY or XDG_SESSION_TYPE says so).
    static bool isWaylandSession();

    ~WaylandConnection() override;

    wl_display* display() const { return m_display; }
    // The display it was asked to connect to; empty for the session's own.
    QString displayName() const { return m_displayName; }
    bool offers(const char* interface) const;
    std::optional<Global> global(const char* interface) const;
    // Binds the compositor's global of that interface at the lower of its version and `version`;
    // nullptr when the compositor does not offer it.
    void* bind(const wl_interface* interface, uint32_t version);
    template <class T>
    T* bind(const wl_interface* interface, uint32_t version)
    {
        return static_cast<T*>(bind(static_cast<const wl_interface*>(interface), version));
    }

    // Sends what is queued now.
    void flush();
    // Waits until the compositor has handled everything sent so far, dispatching the events that
    // came meanwhile. False when the connection is broken.
    bool roundtrip();
    bool isBroken() const { return m_broken; }

    // Registry callbacks (C listener table).
    static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
    static void onGlobalRemove(void* data, wl_registry* registry, uint32_t name);

signals:
    // The compositor went away or the connection failed; nothing more will arrive.
    void broken();

private:
    explicit WaylandConnection(wl_display* display);
    void readEvents();
    void dispatchQueued();
    void markBroken();

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    QList<Global> m_globals;
    bool m_broken = false;
    QString m_displayName;
};
