// Kiv's switch for Qt's accessibility bridge, with the accessibility bus of
// tools/with-test-services.sh on the session bus.
#include "platform/linux/AccessibilityBridge.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <gtest/gtest.h>
#include <optional>

namespace {
constexpr char alwaysOn[] = "QT_LINUX_ACCESSIBILITY_ALWAYS_ON";
}

// Qt's bridge gets the switch as it starts; the programs Kiv starts afterwards do not inherit it,
// and a value the user gave stays as it was.
TEST(AccessibilityBridge, TheSwitchIsOnAsQtStartsAndLeftAsTheUserSetIt)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected() && bus.interface()->isServiceRegistered(QStringLiteral("org.a11y.Bus")))
        << "no accessibility bus: run under tools/with-test-services.sh";
    const std::optional<QByteArray> before =
        qEnvironmentVariableIsSet(alwaysOn) ? std::optional(qgetenv(alwaysOn)) : std::nullopt;
    const std::optional<QByteArray> cases[] = {std::nullopt, QByteArray("0"), QByteArray("1")};
    for (const std::optional<QByteArray>& user : cases) {
        SCOPED_TRACE(user ? user->constData() : "unset");
        if (user)
            qputenv(alwaysOn, *user);
        else
            qunsetenv(alwaysOn);
        AccessibilityBridge::keepWindowsOnBus();
        EXPECT_EQ(qgetenv(alwaysOn), user.value_or("1"));
        AccessibilityBridge::applicationStarted();
        EXPECT_EQ(qEnvironmentVariableIsSet(alwaysOn), user.has_value());
        EXPECT_EQ(qgetenv(alwaysOn), user.value_or(QByteArray()));
    }
    if (before)
        qputenv(alwaysOn, *before);
    else
        qunsetenv(alwaysOn);
}
