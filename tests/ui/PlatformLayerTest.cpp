#include "platform/linux/PortalDesktopAppearance.h"
#include "TestSupport.h"

#include <QDBusVariant>
#include <gtest/gtest.h>

namespace {
TEST(PortalDesktopAppearance, ColorSchemeNumbers)
{
    using CS = DesktopAppearance::ColorScheme;
    EXPECT_EQ(PortalDesktopAppearance::schemeFromPortal(QVariant(1u)), CS::dark);
    EXPECT_EQ(PortalDesktopAppearance::schemeFromPortal(QVariant(2u)), CS::light);
    EXPECT_EQ(PortalDesktopAppearance::schemeFromPortal(QVariant(0u)), CS::noPreference);
    EXPECT_EQ(PortalDesktopAppearance::schemeFromPortal(QVariant(7u)), CS::noPreference);
    EXPECT_EQ(PortalDesktopAppearance::schemeFromPortal(QVariant(QStringLiteral("dark"))), CS::noPreference);
    // Read answers with the value wrapped in one more variant.
    const QVariant wrapped = QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(1u)))));
    EXPECT_EQ(PortalDesktopAppearance::schemeFromPortal(wrapped), CS::dark);
}

TEST(PortalDesktopAppearance, WithoutAPortalKeepsTheDefaults)
{
    PortalDesktopAppearance appearance(QDBusConnection(QStringLiteral("not-connected")));
    EXPECT_EQ(appearance.colorScheme(), DesktopAppearance::ColorScheme::noPreference);
    EXPECT_TRUE(appearance.animationsEnabled());
}

}  // namespace
