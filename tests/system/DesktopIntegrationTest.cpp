// The desktop-facing pieces that need no running service: the settings commands and the
// notification body escaping.
#include "FakeNotifications.h"
#include "QtPrinters.h"
#include "TestSupport.h"
#include "platform/linux/DesktopSystemSettings.h"
#include "platform/linux/FreedesktopNotifications.h"

#include <gtest/gtest.h>

TEST(DesktopSystemSettings, FixedCommandPerDesktopAndPane)
{
    struct Case {
        QString desktop;
        SettingsPane pane;
        QStringList command;
    };
    const QList<Case> cases = {
        {QStringLiteral("GNOME"), SettingsPane::microphone, {QStringLiteral("gnome-control-center"), QStringLiteral("microphone")}},
        {QStringLiteral("ubuntu:GNOME"), SettingsPane::accessibility,
         {QStringLiteral("gnome-control-center"), QStringLiteral("universal-access")}},
        {QStringLiteral("GNOME-Classic:GNOME"), SettingsPane::notifications,
         {QStringLiteral("gnome-control-center"), QStringLiteral("notifications")}},
        {QStringLiteral("KDE"), SettingsPane::microphone, {QStringLiteral("systemsettings"), QStringLiteral("kcm_pulseaudio")}},
        {QStringLiteral("KDE"), SettingsPane::accessibility, {QStringLiteral("systemsettings"), QStringLiteral("kcm_access")}},
        {QStringLiteral("KDE"), SettingsPane::notifications, {QStringLiteral("systemsettings"), QStringLiteral("kcm_notifications")}},
        {QStringLiteral("ubuntu:GNOME"), SettingsPane::sound, {QStringLiteral("gnome-control-center"), QStringLiteral("sound")}},
        {QStringLiteral("KDE"), SettingsPane::sound, {QStringLiteral("systemsettings"), QStringLiteral("kcm_pulseaudio")}},
        {QStringLiteral("GNOME"), SettingsPane::keyboard, {QStringLiteral("gnome-control-center"), QStringLiteral("keyboard")}},
        {QStringLiteral("KDE"), SettingsPane::keyboard, {QStringLiteral("systemsettings"), QStringLiteral("kcm_keyboard")}},
        {QStringLiteral("KDE"), SettingsPane::loginItems, {QStringLiteral("systemsettings"), QStringLiteral("kcm_autostart")}},
        // GNOME has no page for it: nothing is started rather than the settings' front page.
        {QStringLiteral("GNOME"), SettingsPane::loginItems, {}},
        {QStringLiteral("XFCE"), SettingsPane::microphone, {}},
        {QString(), SettingsPane::microphone, {}},
        {QStringLiteral("GNOME;rm -rf ~"), SettingsPane::microphone, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop.toStdString());
        EXPECT_EQ(DesktopSystemSettings::command(c.desktop, c.pane), c.command);
    }
}

TEST(DesktopSystemSettings, StartsTheProgramWithItsArgumentsOrNothing)
{
    QStringList started;
    auto launcher = [&started](const QString& program, const QStringList& arguments) {
        started << program + QLatin1Char('|') + arguments.join(QLatin1Char('|'));
        return true;
    };
    EXPECT_TRUE(DesktopSystemSettings(QStringLiteral("KDE"), launcher).open(SettingsPane::microphone));
    EXPECT_EQ(started, QStringList{QStringLiteral("systemsettings|kcm_pulseaudio")});

    TestSupport::LogCapture log;
    EXPECT_FALSE(DesktopSystemSettings(QStringLiteral("LXQt"), launcher).open(SettingsPane::microphone));
    EXPECT_EQ(started.size(), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("LXQt")));

    auto failing = [](const QString&, const QStringList&) { return false; };
    EXPECT_FALSE(DesktopSystemSettings(QStringLiteral("GNOME"), failing).open(SettingsPane::notifications));

    // What can be opened is what has a command: the views hide the rest.
    EXPECT_TRUE(DesktopSystemSettings(QStringLiteral("KDE"), launcher).canOpen(SettingsPane::keyboard));
    EXPECT_FALSE(DesktopSystemSettings(QStringLiteral("sway"), launcher).canOpen(SettingsPane::keyboard));
    EXPECT_FALSE(DesktopSystemSettings(QStringLiteral("GNOME"), launcher).canOpen(SettingsPane::loginItems));
    EXPECT_EQ(started.size(), 1) << "asking starts nothing";
}

TEST(FreedesktopNotifications, BodyMarkupIsEscaped)
{
    struct Case {
        QString text;
        QString escaped;
    };
    const QList<Case> cases = {
        {QStringLiteral("plain “word”"), QStringLiteral("plain “word”")},
        {QStringLiteral("<b>bold</b>"), QStringLiteral("&lt;b&gt;bold&lt;/b&gt;")},
        {QStringLiteral("R&D &amp; co"), QStringLiteral("R&amp;D &amp;amp; co")},
        {QStringLiteral("<a href=\"x\">link</a>"), QStringLiteral("&lt;a href=\"x\"&gt;link&lt;/a&gt;")},
        {QString(), QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FreedesktopNotifications::escapeBodyMarkup(c.text), c.escaped);
}

TEST(NullNotifications, DeniedAndSilentAfterOneLine)
{
    TestSupport::LogCapture log;
    NullNotifications notifications(QStringLiteral("no session bus"));
    EXPECT_EQ(notifications.authorizationStatus(), NotificationAuthorization::denied);
    EXPECT_FALSE(notifications.requestAuthorization());
    notifications.add({});
    notifications.add({});
    EXPECT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("no session bus")));
}
