// The accessibility probes against the accessibility bus and the X server of
// tools/with-test-services.sh.
#include "platform/linux/LinuxAccessibilityProbe.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <gtest/gtest.h>

namespace {

bool setAccessibilityEnabled(bool enabled)
{
    QDBusMessage set = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    set << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(enabled));
    return QDBusConnection::sessionBus().call(set, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

}  // namespace

TEST(LinuxAccessibilityProbe, FollowsTheAccessibilityBusSwitch)
{
    ASSERT_TRUE(setAccessibilityEnabled(true)) << "no accessibility bus: run under tools/with-test-services.sh";
    EXPECT_TRUE(LinuxAccessibilityProbe::accessibilityBusEnabled());
    ASSERT_TRUE(setAccessibilityEnabled(false));
    EXPECT_FALSE(LinuxAccessibilityProbe::accessibilityBusEnabled());
    ASSERT_TRUE(setAccessibilityEnabled(true));
    EXPECT_TRUE(LinuxAccessibilityProbe::accessibilityBusEnabled());
}

TEST(LinuxAccessibilityProbe, FindsTheInputExtensionsOfTheTestDisplay)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "run under tools/with-test-services.sh";
    EXPECT_TRUE(LinuxAccessibilityProbe::x11InputExtensionsPresent());
    const QByteArray display = qgetenv("DISPLAY");
    qputenv("DISPLAY", ":4242");  // no server there
    EXPECT_FALSE(LinuxAccessibilityProbe::x11InputExtensionsPresent());
    qputenv("DISPLAY", display);
}
