// The accessibility probes against the accessibility bus and the X server of
// tools/with-test-services.sh.
#include "FakeAudioDevices.h"
#include "FakeNotifications.h"
#include "ScopedHook.h"
#include "platform/linux/AtspiFocusedElement.h"
#include "platform/linux/LinuxAccessibilityProbe.h"
#include "system/AccessibilityService.h"
#include "system/PermissionsService.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <gtest/gtest.h>
#include <optional>

namespace {

// Writes org.a11y.Status.IsEnabled on the accessibility bus object through the standard Properties
// interface. True only when a normal reply arrives within 5 s.
bool setAccessibilityEnabled(bool enabled)
{
    QDBusMessage set = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    set << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(enabled));
    return QDBusConnection::sessionBus().call(set, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

// Gives nullopt when the call fails or the reply is empty, so a test can tell an unreachable
// accessibility bus apart from a switch that is off.
std::optional<bool> accessibilityEnabled()
{
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    // Get returns the value wrapped in a variant, which must be unwrapped before toBool.
    return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
}

}  // namespace

// The desktop's accessibility switch, as the user left it, through Kiv's launch: the launch only
// reads it; the user's Grant turns it on.
TEST(LinuxAccessibilityProbe, OnlyGrantTurnsTheDesktopsAccessibilityOn)
{
    // Checks that the accessibility bus is reachable and starts the test with the switch off.
    ASSERT_TRUE(setAccessibilityEnabled(false)) << "no accessibility bus: run under tools/with-test-services.sh";
    TestSupport::ScopedShared<FocusedElement> focus{std::make_shared<AtspiFocusedElement>()};
    TestSupport::ScopedShared<AudioDevices> audio{std::make_shared<FakeAudioDevices>()};
    auto notifications = std::make_shared<FakeNotifications>();
    notifications->authorization = NotificationAuthorization::authorized;
    TestSupport::ScopedShared<Notifications> sharedNotifications{notifications};
    // The service under test gets the probe that AccessibilityService provides for permissions.
    TestSupport::ScopedHook<PermissionsService::AccessibilityProbe> probe(
        &PermissionsService::setAccessibilityProbe, AccessibilityService::permissionProbe());

    PermissionsService service;
    // The boot request runs to completion here; afterwards the switch must still read false.
    QCoro::waitFor(service.requestMissingOnBoot());
    EXPECT_EQ(accessibilityEnabled(), std::optional(false));
    EXPECT_FALSE(service.accessibility());

    // Checked right after the call returns, with no wait, so the switch must already be on by
    // then.
    PermissionsService::requestAccessibility();
    EXPECT_EQ(accessibilityEnabled(), std::optional(true));
    // Leaves the switch on for the tests that follow.
    ASSERT_TRUE(setAccessibilityEnabled(true));
}

TEST(LinuxAccessibilityProbe, FollowsTheAccessibilityBusSwitch)
{
    ASSERT_TRUE(setAccessibilityEnabled(true)) << "no accessibility bus: run under tools/with-test-services.sh";
    EXPECT_TRUE(LinuxAccessibilityProbe::accessibilityBusEnabled());
    ASSERT_TRUE(setAccessibilityEnabled(false));
    EXPECT_FALSE(LinuxAccessibilityProbe::accessibilityBusEnabled());
    // Ends with the switch on, the state the test began with.
    ASSERT_TRUE(setAccessibilityEnabled(true));
    EXPECT_TRUE(LinuxAccessibilityProbe::accessibilityBusEnabled());
}

TEST(LinuxAccessibilityProbe, FindsTheInputExtensionsOfTheTestDisplay)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "run under tools/with-test-services.sh";
    EXPECT_TRUE(LinuxAccessibilityProbe::x11InputExtensionsPresent());
    const QByteArray display = qgetenv("DISPLAY");
    // Points DISPLAY at a display where no server runs; the probe must report false there.
    qputenv("DISPLAY", ":4242");  // no server there
    EXPECT_FALSE(LinuxAccessibilityProbe::x11InputExtensionsPresent());
    // Puts the test display back for later tests.
    qputenv("DISPLAY", display);
}
