/*
 * Opens a Wayland client connection of its own and records the globals the compositor announces
 * through the registry callbacks. Callers can then bind those globals at a capped version.
 * connectTo does one roundtrip before returning, so the globals list is already filled. Events are
 * read when the socket notifier fires. Pending events are dispatched and requests flushed after
 * each read and whenever the event loop is about to block. A failed flush, roundtrip, read or
 * dispatch goes through markBroken. markBroken sets a flag that turns later calls into no-ops,
 * disables the notifier and emits broken once.
 */
#include "platform/linux/WaylandConnection.h"

#include "core/Log.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
// The order must follow wl_registry_listener's fields: global first, then global_remove.
const wl_registry_listener registryListener = {
    &WaylandConnection::onGlobal,
    &WaylandConnection::onGlobalRemove,
};
}  // namespace

bool WaylandConnection::isWaylandSession()
{
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
}

std::shared_ptr<WaylandConnection> WaylandConnection::connectTo(const QString& display)
{
    const QByteArray name = display.toLocal8Bit();
    // An empty name passes nullptr, so libwayland picks the socket itself from WAYLAND_DISPLAY.
    wl_display* connection = wl_display_connect(name.isEmpty() ? nullptr : name.constData());
    if (!connection)
        return nullptr;
    // The constructor is private, so std::make_shared cannot reach it.
    std::shared_ptr<WaylandConnection> result(new WaylandConnection(connection));
    result->m_displayName = display;
    // On a failed first roundtrip the shared pointer goes out of scope, and the destructor
    // disconnects.
    if (!result->roundtrip())
        return nullptr;
    return result;
}

WaylandConnection::WaylandConnection(wl_display* display)
    : m_display(display)
{
    m_registry = wl_display_get_registry(m_display);
    wl_registry_add_listener(m_registry, &registryListener, this);
    // Parented to this, so markBroken can find it with findChild.
    auto* notifier = new QSocketNotifier(wl_display_get_fd(m_display), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &WaylandConnection::readEvents);
    // Requests made anywhere in an event-loop turn go out before the loop sleeps.
    if (auto* dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &WaylandConnection::dispatchQueued);
}

WaylandConnection::~WaylandConnection()
{
    // The registry proxy is destroyed before the display it belongs to.
    if (m_registry)
        wl_registry_destroy(m_registry);
    wl_display_disconnect(m_display);
}

void WaylandConnection::onGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version)
{
    static_cast<WaylandConnection*>(data)->m_globals.append({name, QByteArray(interface), version});
}

void WaylandConnection::onGlobalRemove(void* data, wl_registry*, uint32_t name)
{
    auto& globals = static_cast<WaylandConnection*>(data)->m_globals;
    globals.removeIf([name](const Global& global) { return global.name == name; });
}

bool WaylandConnection::offers(const char* interface) const { return global(interface).has_value(); }

std::optional<WaylandConnection::Global> WaylandConnection::global(const char* interface) const
{
    for (const Global& candidate : m_globals) {
        // Compares contents; when an interface is announced more than once, the earliest entry
        // wins.
        if (candidate.interface == interface)
            return candidate;
    }
    return std::nullopt;
}

void* WaylandConnection::bind(const wl_interface* interface, uint32_t version)
{
    const auto offered = global(interface->name);
    if (!offered || m_broken)
        return nullptr;
    // Caps the version: an offer of 7 asked for at 1 binds 1; asked for at 9 it binds 7.
    return wl_registry_bind(m_registry, offered->name, interface, std::min(offered->version, version));
}

void WaylandConnection::flush()
{
    // EAGAIN only means the socket is full; the data stays queued, and the next aboutToBlock
    // flushes it again.
    if (!m_broken && wl_display_flush(m_display) < 0 && errno != EAGAIN)
        markBroken();
}

bool WaylandConnection::roundtrip()
{
    if (m_broken)
        return false;
    if (wl_display_roundtrip(m_display) < 0) {
        markBroken();
        return false;
    }
    return true;
}

void WaylandConnection::readEvents()
{
    if (m_broken)
        return;
    // A nonzero result means events are already queued; the read is skipped and they are
    // dispatched.
    if (wl_display_prepare_read(m_display) == 0) {
        if (wl_display_read_events(m_display) < 0) {
            markBroken();
            return;
        }
    }
    dispatchQueued();
}

void WaylandConnection::dispatchQueued()
{
    if (m_broken)
        return;
    if (wl_display_dispatch_pending(m_display) < 0) {
        markBroken();
        return;
    }
    // Sends whatever the event handlers just requested.
    flush();
}

void WaylandConnection::markBroken()
{
    // Keeps the log line and the broken signal to one each.
    if (m_broken)
        return;
    m_broken = true;
    const int error = wl_display_get_error(m_display);
    Log::line(QStringLiteral("[KIV] Wayland connection lost: %1").arg(QString::fromLocal8Bit(std::strerror(error))));
    if (auto* notifier = findChild<QSocketNotifier*>())
        notifier->setEnabled(false);
    // Emitted last, so that slots already see isBroken true.
    emit broken();
}
