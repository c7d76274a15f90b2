/*
 * Owns a PulseAudio threaded main loop and at most one context on it, and lets callers connect
 * either blocking or in the background. ensureConnected starts an attempt and blocks in waitFor
 * until the context is ready or has failed. connectInBackground never waits; it pairs with
 * whenConnected, whose actions contextStateChanged runs on the loop thread once the context
 * becomes ready. Both waitFor overloads sleep on the loop's condition and are woken by signal() or
 * by a timer on the loop. All context state and the pending actions are shared with the loop
 * thread under the loop's lock.
 */
#include "platform/linux/PulseConnection.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop-api.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <utility>

// When the thread cannot be created or started, m_loop stays null and every later call returns
// early or fails with this error.
PulseConnection::PulseConnection(QString server)
    : m_server(server.toUtf8())
    , m_loop(pa_threaded_mainloop_new())
{
    if (m_loop) {
        pa_threaded_mainloop_set_name(m_loop, "kiv-pulse");
        if (pa_threaded_mainloop_start(m_loop) < 0) {
            pa_threaded_mainloop_free(m_loop);
            m_loop = nullptr;
        }
    }
    if (!m_loop)
        m_lastError = QStringLiteral("could not start the sound server thread");
}

PulseConnection::~PulseConnection()
{
    if (!m_loop)
        return;
    // The context is dropped under the lock so that no callback of it runs; only then is the
    // thread stopped and the loop freed.
    pa_threaded_mainloop_lock(m_loop);
    disconnect();
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

PulseConnection::Locker::Locker(PulseConnection& connection)
    : m_connection(connection)
{
    if (m_connection.m_loop)
        pa_threaded_mainloop_lock(m_connection.m_loop);
}

PulseConnection::Locker::~Locker()
{
    if (m_connection.m_loop)
        pa_threaded_mainloop_unlock(m_connection.m_loop);
}

void PulseConnection::disconnect()
{
    if (!m_context)
        return;
    // Callbacks are cleared first, so the state change that pa_context_disconnect causes never
    // reaches contextStateChanged and does not fire onDisconnected.
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
    m_wasReady = false;
}

bool PulseConnection::isConnected() const
{
    return m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY;
}

bool PulseConnection::ensureConnected(std::chrono::milliseconds timeout)
{
    if (!m_loop)
        return false;
    if (isConnected())
        return true;
    if (!startAttempt())
        return false;
    // contextStateChanged signals on every state change, which wakes this wait to test the
    // predicate again.
    waitFor([this] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) || isConnected(); }, timeout);
    if (isConnected()) {
        m_wasReady = true;
        return true;
    }
    // An error code of zero means the context was still connecting when the time ran out.
    const int error = pa_context_errno(m_context);
    m_lastError = error ? QString::fromUtf8(pa_strerror(error)) : QStringLiteral("timed out");
    disconnect();
    return false;
}

PulseConnection::Attempt PulseConnection::connectInBackground(std::chrono::milliseconds stale)
{
    if (!m_loop)
        return Attempt::unreachable;
    if (isConnected())
        return Attempt::ready;
    if (m_context) {
        const pa_context_state_t state = pa_context_get_state(m_context);
        // A server that accepted but does not answer keeps the attempt pending: nobody waits for it.
        if (PA_CONTEXT_IS_GOOD(state) && std::chrono::steady_clock::now() - m_attemptStarted < stale)
            return Attempt::connecting;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            // The last attempt failed: say so, and try again for the next caller.
            const int error = pa_context_errno(m_context);
            m_lastError = error ? QString::fromUtf8(pa_strerror(error)) : QStringLiteral("connection failed");
            startAttempt();
            return Attempt::unreachable;
        }
        m_lastError = QStringLiteral("timed out");
    }
    return startAttempt() ? Attempt::connecting : Attempt::unreachable;
}

void PulseConnection::whenConnected(const void* owner, std::function<void()> action)
{
    // Registering again for the same owner replaces its earlier action.
    forgetWhenConnected(owner);
    m_whenConnected.emplace_back(owner, std::move(action));
}

void PulseConnection::forgetWhenConnected(const void* owner)
{
    std::erase_if(m_whenConnected, [owner](const auto& entry) { return entry.first == owner; });
}

// Lock held: a new context, connecting; false (with lastError) when it could not even begin.
bool PulseConnection::startAttempt()
{
    // Whoever waited on an earlier attempt waits no more.
    m_whenConnected.clear();
    disconnect();

    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Kiv");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "kiv");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "audio-input-microphone");
    m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), "Kiv", properties);
    pa_proplist_free(properties);
    if (!m_context) {
        m_lastError = QStringLiteral("could not create a sound server connection");
        return false;
    }
    pa_context_set_state_callback(m_context, &PulseConnection::contextStateChanged, this);
    // An empty server string becomes null, so libpulse picks the default server.
    const char* server = m_server.isEmpty() ? nullptr : m_server.constData();
    // connectInBackground measures staleness from this moment.
    m_attemptStarted = std::chrono::steady_clock::now();
    // NOAUTOSPAWN: a missing server is reported, not started.
    if (pa_context_connect(m_context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        m_lastError = QString::fromUtf8(pa_strerror(pa_context_errno(m_context)));
        disconnect();
        return false;
    }
    return true;
}

void PulseConnection::contextStateChanged(pa_context* context, void* userdata)
{
    auto* self = static_cast<PulseConnection*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        self->m_wasReady = true;
        // The actions are moved out before they run, so an action that registers again or starts a
        // new attempt does not change the list being iterated.
        auto actions = std::exchange(self->m_whenConnected, {});
        for (auto& [owner, action] : actions)
            action();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        self->m_whenConnected.clear();
    }
    // Attempts that fail before ever being ready only clear the pending actions; onDisconnected is
    // kept for a ready connection that is lost.
    if (!PA_CONTEXT_IS_GOOD(state) && self->m_wasReady) {
        self->m_wasReady = false;
        self->m_lastError = QString::fromUtf8(pa_strerror(pa_context_errno(context)));
        if (self->onDisconnected)
            self->onDisconnected();
    }
    self->signal();
}

namespace {
// Lives on the waiting thread's stack; the timer marks it passed and wakes the waiter.
struct Deadline {
    pa_threaded_mainloop* loop;
    bool passed = false;
};

void deadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata)
{
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->passed = true;
    pa_threaded_mainloop_signal(deadline->loop, 0);
}
}  // namespace

bool PulseConnection::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // On the loop thread, waiting would block the very thread that has to make progress, so the
    // predicate is only evaluated.
    if (!m_loop || pa_threaded_mainloop_in_thread(m_loop))
        return done();
    if (done())
        return true;
    Deadline deadline{m_loop};
    timeval when{};
    pa_gettimeofday(&when);
    // A 500 ms timeout adds 500 000 µs to the current time.
    pa_timeval_add(&when, pa_usec_t(timeout.count()) * PA_USEC_PER_MSEC);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    pa_time_event* timer = api->time_new(api, &when, &deadlinePassed, &deadline);
    // The wait releases the lock while asleep and takes it back, so the predicate is checked again
    // after every wake.
    while (!done() && !deadline.passed)
        pa_threaded_mainloop_wait(m_loop);
    // The timer is freed before returning, because its userdata points at the local Deadline.
    api->time_free(timer);
    return done();
}

bool PulseConnection::waitFor(pa_operation* operation, std::chrono::milliseconds timeout)
{
    if (!operation)
        return false;
    pa_operation_set_state_callback(
        operation, [](pa_operation*, void* userdata) { static_cast<PulseConnection*>(userdata)->signal(); }, this);
    const bool finished =
        waitFor([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
    if (!finished)
        pa_operation_cancel(operation);
    // The callback is removed before the reference is dropped, so it cannot signal afterwards.
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    const bool succeeded = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return succeeded;
}

void PulseConnection::signal()
{
    if (m_loop)
        pa_threaded_mainloop_signal(m_loop, 0);
}

QString PulseConnection::lastError() const { return m_lastError; }
