#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;

// One private connection to the PulseAudio server (or PipeWire's Pulse service), served by its
// own thread. Every call into libpulse and every piece of state the callbacks touch is guarded by
// the loop's lock; callbacks run on the loop thread with the lock held.
class PulseConnection {
public:
    // server: a PulseAudio server string; empty for the default ($PULSE_SERVER, the user's runtime dir).
    explicit PulseConnection(QString server = {});
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    class Locker {
    public:
        explicit Locker(PulseConnection& connection);
        ~Locker();
        Locker(const Locker&) = delete;
        Locker& operator=(const Locker&) = delete;

    private:
        PulseConnection& m_connection;
    };

    // Lock held: connects unless connected; false when the server cannot be reached in time.
    bool ensureConnected(std::chrono::milliseconds timeout);
    // Lock held, never waits: ready when connected, else an attempt is started unless one is under
    // way and younger than `stale` (connecting). Unreachable when the last attempt failed; the
    // next call tries again.
    enum class Attempt { ready, connecting, unreachable };
    Attempt connectInBackground(std::chrono::milliseconds stale);
    // Lock held: runs once on the loop thread, lock held, when the attempt under way succeeds;
    // dropped when it fails. One action per owner; forget it before the owner goes.
    void whenConnected(const void* owner, std::function<void()> action);
    void forgetWhenConnected(const void* owner);
    bool isConnected() const;
    // Lock held: closes the connection; no callback of it runs afterwards.
    void disconnect();
    // Lock held; null when not connected.
    pa_context* context() const { return m_context; }

    // Lock held, never on the loop thread: waits until done() holds or the time is up.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Lock held: waits for an operation (taking ownership); cancels it when the time is up.
    bool waitFor(pa_operation* operation, std::chrono::milliseconds timeout);
    // Wakes the waiters; from callbacks.
    void signal();

    // The server's last error, readable.
    QString lastError() const;

    // Loop thread, lock held: the connection was lost after it had been ready.
    std::function<void()> onDisconnected;

private:
    static void contextStateChanged(pa_context* context, void* userdata);
    bool startAttempt();

    QByteArray m_server;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    bool m_wasReady = false;
    QString m_lastError;
    std::chrono::steady_clock::time_point m_attemptStarted;
    std::vector<std::pair<const void*, std::function<void()>>> m_whenConnected;
};
