// Needs a D-Bus session bus (run under tools/with-test-services.sh): a stand-in settings portal
// is registered on it under the portal's own name, on a connection of its own.
#include "platform/linux/PortalDesktopAppearance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// Answers the portal's Settings Read call for two keys only; any other namespace or key gets an
// empty value.
class StandInPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // In this test the reader takes 1 to mean dark and 2 to mean light.
    uint colorScheme = 1;
    bool animations = false;

public slots:
    QDBusVariant Read(const QString& nameSpace, const QString& key)
    {
        QVariant value;
        if (nameSpace == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
            value = colorScheme;
        else if (nameSpace == QLatin1String("org.gnome.desktop.interface") && key == QLatin1String("enable-animations"))
            value = animations;
        // Read wraps the value in a second variant.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(value)));
    }
};

bool waitFor(const std::function<bool()>& condition)
{
    QElapsedTimer timer;
    timer.start();
    // Gives the condition up to 5 s, running Qt events in 20 ms slices, then checks it one last
    // time so the answer matches the state at return.
    while (!condition() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

TEST(PortalDesktopAppearanceDBus, ReadsAndFollowsThePortal)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no session bus";
    QDBusConnection portalBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stand-in-portal"));
    ASSERT_TRUE(portalBus.isConnected());
    StandInPortal portal;
    ASSERT_TRUE(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
        QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    PortalDesktopAppearance appearance;
    QSignalSpy scheme(&appearance, &DesktopAppearance::colorSchemeChanged);
    EXPECT_TRUE(waitFor([&] { return appearance.colorScheme() == DesktopAppearance::ColorScheme::dark; }));
    EXPECT_TRUE(waitFor([&] { return !appearance.animationsEnabled(); }));

    QDBusMessage changed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
    // The arguments are namespace, key and the new value inside a variant.
    changed << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
            << QVariant::fromValue(QDBusVariant(QVariant(2u)));
    ASSERT_TRUE(portalBus.send(changed));
    EXPECT_TRUE(waitFor([&] { return appearance.colorScheme() == DesktopAppearance::ColorScheme::light; }));
    // Two changes: the first read to dark, which lands after the spy was attached, and then the
    // change to light.
    EXPECT_EQ(scheme.count(), 2);

    portalBus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    QDBusConnection::disconnectFromBus(QStringLiteral("stand-in-portal"));
}

}  // namespace

#include "PortalDesktopAppearanceDBusTest.moc"
