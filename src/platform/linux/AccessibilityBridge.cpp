#include "platform/linux/AccessibilityBridge.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QTimer>
#include <utility>

namespace {
// Qt's own switch: the bridge serves the bus whatever org.a11y.Status says.
constexpr char alwaysOn[] = "QT_LINUX_ACCESSIBILITY_ALWAYS_ON";
const QString a11yService = QStringLiteral("org.a11y.Bus");
bool setHere = false;

// The bus's own answers to StartServiceByName.
constexpr uint serviceStarted = 1;
}  // namespace

void AccessibilityBridge::keepWindowsOnBus()
{
    setHere = !qEnvironmentVariableIsSet(alwaysOn);
    if (setHere)
        qputenv(alwaysOn, "1");
}

void AccessibilityBridge::applicationStarted(QDBusConnection bus)
{
    if (!std::exchange(setHere, false))
        return;
    // Qt makes its bridge on first use; the bridge reads the switch as soon as the bus's launcher
    // owns its name on the session bus, at once when it already does.
    QAccessible::isActive();
    if (!bus.isConnected() || !bus.interface() || bus.interface()->isServiceRegistered(a11yService)) {
        qunsetenv(alwaysOn);
        return;
    }
    auto* watcher = new QDBusServiceWatcher(a11yService, bus, QDBusServiceWatcher::WatchForRegistration, qApp);
    const auto takeOut = [watcher] {
        qunsetenv(alwaysOn);
        watcher->deleteLater();
    };
    QObject::connect(watcher, &QDBusServiceWatcher::serviceRegistered, watcher, [watcher, takeOut] {
        // Qt's bridge hears the same announcement first (it watched first); the switch goes after.
        QTimer::singleShot(0, watcher, takeOut);
    });
    // Most desktops start the accessibility bus on demand: asked for now, it comes and Qt's bridge
    // reads the switch, or it cannot come, and the switch goes rather than reach every program
    // Kiv starts for the rest of its life.
    QDBusMessage start = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"), QStringLiteral("StartServiceByName"));
    start << a11yService << 0u;
    auto* answer = new QDBusPendingCallWatcher(bus.asyncCall(start), watcher);
    QObject::connect(answer, &QDBusPendingCallWatcher::finished, watcher, [watcher, takeOut](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        // Started: its registration takes the switch out, after Qt's bridge has read it. Already
        // there: the registration came before the watch.
        const QDBusPendingReply<uint> reply = *call;
        if (!reply.isError() && reply.value() == serviceStarted)
            return;
        QTimer::singleShot(0, watcher, takeOut);
    });
}
