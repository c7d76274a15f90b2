/*
 * Two blocking checks: one asks the session bus whether the accessibility bus is switched on and
 * hands out an address, the other opens the default X display to look for XInput 2 and XTest. Each
 * answers false on any failure.
 */
#include "platform/linux/LinuxAccessibilityProbe.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace {
// Each D-Bus call blocks the calling thread for at most this many milliseconds.
constexpr int kTimeoutMs = 500;
}

bool LinuxAccessibilityProbe::accessibilityBusEnabled()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const QString service = QStringLiteral("org.a11y.Bus");
    const QString path = QStringLiteral("/org/a11y/bus");
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    const QDBusMessage enabled = bus.call(get, QDBus::Block, kTimeoutMs);
    // The Get reply wraps the value in a variant, so it is unwrapped before toBool; a missing or
    // false value stops before the address is asked.
    if (enabled.type() != QDBusMessage::ReplyMessage || enabled.arguments().isEmpty()
        || !enabled.arguments().constFirst().value<QDBusVariant>().variant().toBool())
        return false;
    const QDBusMessage address = bus.call(
        QDBusMessage::createMethodCall(service, path, QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
        QDBus::Block, kTimeoutMs);
    return address.type() == QDBusMessage::ReplyMessage && !address.arguments().isEmpty()
        && !address.arguments().constFirst().toString().isEmpty();
}

bool LinuxAccessibilityProbe::x11InputExtensionsPresent()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    int opcode = 0, event = 0, error = 0;
    bool present = XQueryExtension(display, "XInputExtension", &opcode, &event, &error);
    if (present) {
        // XIQueryVersion is told the version wanted, 2.0, and writes back what the server
        // supports.
        int major = 2, minor = 0;
        present = XIQueryVersion(display, &major, &minor) == Success && major >= 2;
    }
    if (present) {
        int major = 0, minor = 0;
        present = XTestQueryExtension(display, &event, &error, &major, &minor);
    }
    XCloseDisplay(display);
    return present;
}
