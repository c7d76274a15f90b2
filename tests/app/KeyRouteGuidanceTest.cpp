#include "app/KeyRouteGuidance.h"

#include <gtest/gtest.h>

namespace {

using KeyRouteGuidance::Desktop;

TEST(KeyRouteGuidance, TheDesktopComesFromItsNameInTheSessionList)
{
    const std::pair<const char*, Desktop> cases[] = {
        {"GNOME", Desktop::gnome}, {"ubuntu:GNOME", Desktop::gnome}, {"KDE", Desktop::kde}, {"kde", Desktop::kde},
        {"sway", Desktop::other}, {"", Desktop::other}, {"GNOME-Flashback:Unity", Desktop::other},
    };
    for (const auto& [name, desktop] : cases)
        EXPECT_EQ(KeyRouteGuidance::desktopFrom(QString::fromLatin1(name)), desktop) << name;
}

// Where no key reaches Kiv the user learns where their desktop binds `kiv --toggle`, what it does
// and does not do, and the other way in; where the key works as usual nothing extra is said.
TEST(KeyRouteGuidance, EachRouteSaysWhatTheUserCanDo)
{
    EXPECT_FALSE(KeyRouteGuidance::forRoute(KeyWatch::whole, Desktop::gnome));
    EXPECT_FALSE(KeyRouteGuidance::forRoute(KeyWatch::shortcut, Desktop::kde));

    struct Case {
        Desktop desktop;
        const char* where;
    };
    const Case cases[] = {
        {Desktop::gnome, "Settings › Keyboard › View and Customize Shortcuts › Custom Shortcuts, add the command \"kiv --toggle\""},
        {Desktop::kde, "System Settings › Keyboard › Shortcuts, choose Add New › Command or Script, enter \"kiv --toggle\""},
        {Desktop::other, "In your desktop's keyboard-shortcut settings, bind the command \"kiv --toggle\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const auto text = KeyRouteGuidance::forRoute(KeyWatch::none, c.desktop);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->title, QStringLiteral("Bind a shortcut to dictate"));
        EXPECT_TRUE(text->body.contains(QString::fromUtf8(c.where))) << text->body.toStdString();
        EXPECT_TRUE(text->body.contains(QStringLiteral("Press it once to dictate, again to insert the text.")));
        EXPECT_TRUE(text->body.contains(QStringLiteral("Shift and Escape don't reach Kiv this way")));
        EXPECT_TRUE(text->inputDevices.contains(QStringLiteral("input group")));
    }

    const auto devices = KeyRouteGuidance::forRoute(KeyWatch::inputDevices, Desktop::gnome);
    ASSERT_TRUE(devices);
    EXPECT_TRUE(devices->body.contains(QStringLiteral("Shift and Escape work as usual")));
    EXPECT_TRUE(devices->inputDevices.isEmpty()) << "already the route in use";
}

// The practice field asks for what works on the route: never a key that cannot reach Kiv.
TEST(KeyRouteGuidance, ThePracticeFieldAsksForTheGestureOfTheRoute)
{
    const QString key = QStringLiteral("Right Ctrl");
    EXPECT_EQ(KeyRouteGuidance::practicePlaceholder(KeyWatch::none, key),
        QStringLiteral("Press your kiv --toggle shortcut + speak…"));
    for (KeyWatch watch : {KeyWatch::whole, KeyWatch::inputDevices})
        EXPECT_EQ(KeyRouteGuidance::practicePlaceholder(watch, key), QStringLiteral("Hold Right Ctrl + speak your message…"));
    EXPECT_EQ(KeyRouteGuidance::practicePlaceholder(KeyWatch::shortcut, QStringLiteral("Ctrl+Super+K")),
        QStringLiteral("Hold Ctrl+Super+K + speak your message…"));
}

}  // namespace
