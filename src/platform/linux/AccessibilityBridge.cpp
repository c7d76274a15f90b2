#include "platform/linux/AccessibilityBridge.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QTimer>
#include <utility>

namespace {
// Qt's own switch: the bridge serves the bus whatever org.a11y.Status says.
constexpr char alwaysOn[] = "QT_LINUX_ACCESSIBILITY_ALWAYS_ON";
const QString a11yService = QStringLiteral("org.a11y.Bus");
bool setHere = false;
}  // namespace

void AccessibilityBridge::keepWindowsOnBus()
{
    setHere = !qEnvironmentVariableIsSet(alwaysOn);
    if (setHere)
        qputenv(alwaysOn, "1");
}

void AccessibilityBridge::applicationStarted()
{
    if (!std::exchange(setHere, false))
        return;
    // Qt makes its bridge on first use; the bridge reads the switch as soon as the bus's launcher
    // owns its name on the session bus, at once when it already does.
    QAccessible::isActive();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() || bus.interface()->isServiceRegistered(a11yService)) {
        qunsetenv(alwaysOn);
        return;
    }
    auto* watcher = new QDBusServiceWatcher(a11yService, bus, QDBusServiceWatcher::WatchForRegistration, qApp);
    QObject::connect(watcher, &QDBusServiceWatcher::serviceRegistered, watcher, [watcher] {
        // Qt's bridge hears the same announcement first (it watched first); the switch goes after.
        QTimer::singleShot(0, watcher, [watcher] {
            qunsetenv(alwaysOn);
            watcher->deleteLater();
        });
    });
}
