/*
 * Checks two Linux platform helpers. The first maps a desktop name and a settings pane to a fixed
 * command, which is started through an injected launcher. The second reads the colour scheme from
 * portal values, including answers wrapped in nested D-Bus variants.
 */
#include "platform/linux/DesktopSettingsPanes.h"
#include "platform/linux/PortalDesktopAppearance.h"
#include "TestSupport.h"

#include <QDBusVariant>
#include <gtest/gtest.h>

namespace {
using Pane = SystemSettingsPanes::Pane;

// A colon-separated desktop list matches on any of its entries. An unknown name, an empty name, or
// a name with trailing text all give an empty command.
TEST(DesktopSettingsPanes, FixedCommandPerDesktop)
{
    const struct {
        const char* desktop;
        Pane pane;
        QStringList command;
    } cases[] = {
        {"GNOME", Pane::microphonePrivacy, {"gnome-control-center", "microphone"}},
        {"ubuntu:GNOME", Pane::sound, {"gnome-control-center", "sound"}},
        {"KDE", Pane::sound, {"systemsettings", "kcm_pulseaudio"}},
        {"XFCE", Pane::sound, {}},
        {"", Pane::microphonePrivacy, {}},
        {"GNOME; rm -rf /", Pane::sound, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopSettingsPanes::command(QString::fromUtf8(c.desktop), c.pane), c.command) << c.desktop;
}

TEST(DesktopSettingsPanes, StartsTheProgramWithAnArgumentListOrSaysWhyNot)
{
    QStringList started;
    // This launcher only records the program and its arguments, and reports success.
    DesktopSettingsPanes gnome(QStringLiteral("GNOME"), [&](const QString& program, const QStringList& arguments) {
        started << program << arguments;
        return true;
    });
    gnome.open(Pane::sound);
    EXPECT_EQ(started, (QStringList{"gnome-control-center", "sound"}));
    TestSupport::LogCapture log;
    // No command is known for this desktop, so the launcher must never run, and open() logs the
    // reason instead.
    DesktopSettingsPanes other(QStringLiteral("XFCE"), [&](const QString&, const QStringList&) {
        ADD_FAILURE() << "nothing should start";
        return false;
    });
    other.open(Pane::sound);
    EXPECT_TRUE(log.contains(QStringLiteral("no settings application known")));
}

TEST(PortalDesktopAppearance, ColorSchemeNumbers)
{
    using CS = DesktopAppearance::ColorScheme;
    // Only 1 maps to dark and 2 to light. Zero, out-of-range numbers and strings all fall back to
    // noPreference.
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
    // A connection under a name that was never opened stands in for a missing portal. The object
    // keeps its defaults: no preference and animations on.
    PortalDesktopAppearance appearance(QDBusConnection(QStringLiteral("not-connected")));
    EXPECT_EQ(appearance.colorScheme(), DesktopAppearance::ColorScheme::noPreference);
    EXPECT_TRUE(appearance.animationsEnabled());
}

}  // namespace
