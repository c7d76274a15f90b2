#include "app/KeyRouteGuidance.h"

#include <QFont>
#include <QTextLayout>
#include <gtest/gtest.h>

namespace {

using KeyRouteGuidance::Desktop;

TEST(KeyRouteGuidance, TheDesktopComesFromItsNameInTheSessionList)
{
    const std::pair<const char*, Desktop> cases[] = {
        {"GNOME", Desktop::gnome}, {"ubuntu:GNOME", Desktop::gnome}, {"KDE", Desktop::kde}, {"kde", Desktop::kde},
        {"sway", Desktop::sway}, {"", Desktop::other}, {"GNOME-Flashback:Unity", Desktop::other},
    };
    for (const auto& [name, desktop] : cases)
        EXPECT_EQ(KeyRouteGuidance::desktopFrom(QString::fromLatin1(name)), desktop) << name;
    // sway 1.7 names no desktop, but its socket is there; a named desktop wins over it.
    EXPECT_EQ(KeyRouteGuidance::desktopFrom(QString(), true), Desktop::sway);
    EXPECT_EQ(KeyRouteGuidance::desktopFrom(QStringLiteral("GNOME"), true), Desktop::gnome);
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
        {Desktop::gnome, "Settings › Keyboard › View and Customize Shortcuts › Custom Shortcuts, add the command \"kiv\u00A0-\u2060-\u2060toggle\""},
        {Desktop::kde, "System Settings › Keyboard › Shortcuts, choose Add New › Command or Script, enter \"kiv\u00A0-\u2060-\u2060toggle\""},
        {Desktop::other, "In your desktop's keyboard-shortcut settings, bind the command \"kiv\u00A0-\u2060-\u2060toggle\""},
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

    // sway binds the key's press and release: the guide gives the two lines to hold it, as they go
    // in the config, then the toggle command.
    const auto sway = KeyRouteGuidance::forRoute(KeyWatch::none, Desktop::sway);
    ASSERT_TRUE(sway);
    EXPECT_EQ(sway->title, QStringLiteral("Bind Right Ctrl in sway's config"));
    const QStringList lines = sway->body.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 4) << sway->body.toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("add these lines to ~/.config/sway/config")));
    EXPECT_EQ(lines[1], QStringLiteral("bindsym --no-repeat Control_R exec kiv --start"));
    EXPECT_EQ(lines[2], QStringLiteral("bindsym --release Control_R exec kiv --stop"));
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("Or bind the command \"kiv\u00A0-\u2060-\u2060toggle\" to a key: press "
                                                   "it once to dictate, again to insert the text.")));
    EXPECT_TRUE(lines[3].contains(QStringLiteral("Shift and Escape don't reach Kiv")));
    EXPECT_TRUE(sway->inputDevices.contains(QStringLiteral("input group")));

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

// The guide's last page and the settings' cleanup note name the gesture of the route in use: no
// key that cannot reach Kiv, no Shift where Shift does not reach it.
TEST(KeyRouteGuidance, TheGuideAndSettingsTextsSayWhatWorksOnTheRoute)
{
    const QString shiftTone = QStringLiteral("When you Shift to a tone, Kiv turns what you said into a written message "
                                             "in that tone.");
    struct Case {
        KeyWatch watch;
        QString key;
        QString gesture;
        bool keysReachKiv;
    };
    const Case cases[] = {
        {KeyWatch::whole, QStringLiteral("Right Ctrl"), QStringLiteral("hold Right Ctrl"), true},
        {KeyWatch::inputDevices, QStringLiteral("Right Ctrl"), QStringLiteral("hold Right Ctrl"), true},
        {KeyWatch::shortcut, QStringLiteral("Ctrl+Super+K"), QStringLiteral("hold Ctrl+Super+K"), false},
        {KeyWatch::none, QStringLiteral("Right Ctrl"),
            QStringLiteral("press your kiv\u00A0-\u2060-\u2060toggle shortcut"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.watch));
        EXPECT_EQ(KeyRouteGuidance::anyAppInvitation(c.watch, c.key),
            QStringLiteral("Kiv is most useful when it's already there — ") + c.gesture
                + QStringLiteral(" in any app and start talking, without launching anything first. Shall it start when "
                                 "you log in?"));
        EXPECT_EQ(KeyRouteGuidance::modifierKeysReachKiv(c.watch), c.keysReachKiv);
        const QString note = KeyRouteGuidance::cleanupNote(c.watch);
        EXPECT_TRUE(note.startsWith(QStringLiteral("Polishes punctuation, casing, and obvious mis-hearings")));
        EXPECT_EQ(note.endsWith(shiftTone), c.keysReachKiv) << note.toStdString();
        if (!c.keysReachKiv) {
            EXPECT_FALSE(note.contains(QStringLiteral("Shift"))) << note.toStdString();
            EXPECT_TRUE(note.endsWith(QStringLiteral("When a dictation is in a tone (your default mode), Kiv turns what "
                                                     "you said into a written message in that tone.")));
        }
    }
}

// The notifications that Kiv is ready name the gesture of the route: the key held where one reaches
// Kiv, the `kiv --toggle` shortcut where none does.
TEST(KeyRouteGuidance, TheReadyNotificationsNameWhatWorksOnTheRoute)
{
    EXPECT_EQ(KeyRouteGuidance::keyName(false, QString()), QStringLiteral("Right Ctrl"));
    EXPECT_EQ(KeyRouteGuidance::keyName(true, QStringLiteral("Ctrl+Alt+D")), QStringLiteral("Ctrl+Alt+D"));
    EXPECT_EQ(KeyRouteGuidance::keyName(true, QString()), QStringLiteral("your dictation shortcut"));
    struct Case {
        KeyWatch watch;
        QString key;
        QString ready;
        QString finished;
    };
    const Case cases[] = {
        {KeyWatch::whole, QStringLiteral("Right Ctrl"), QStringLiteral("Hold Right Ctrl to dictate."),
            QStringLiteral("Setup finished. Hold Right Ctrl in any app and start talking.")},
        {KeyWatch::inputDevices, QStringLiteral("Right Ctrl"), QStringLiteral("Hold Right Ctrl to dictate."),
            QStringLiteral("Setup finished. Hold Right Ctrl in any app and start talking.")},
        {KeyWatch::shortcut, QStringLiteral("Ctrl+Super+K"), QStringLiteral("Hold Ctrl+Super+K to dictate."),
            QStringLiteral("Setup finished. Hold Ctrl+Super+K in any app and start talking.")},
        {KeyWatch::none, QStringLiteral("Right Ctrl"), QStringLiteral("Press your kiv --toggle shortcut to dictate."),
            QStringLiteral("Setup finished. Press your kiv --toggle shortcut in any app and start talking.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.watch));
        EXPECT_EQ(KeyRouteGuidance::readyNotice(c.watch, c.key), c.ready);
        EXPECT_EQ(KeyRouteGuidance::setupFinishedNotice(c.watch, c.key), c.finished);
    }
}

// Keys and pastes do not go through the accessibility bus: the warnings that it is off say that a
// dictation with the route's own gesture still pastes, and what is missing without it.
TEST(KeyRouteGuidance, TheAccessibilityWarningsSayWhatIsMissingOnTheRoute)
{
    struct Case {
        KeyWatch watch;
        QString key;
        QString gesture;
    };
    const Case cases[] = {
        {KeyWatch::whole, QStringLiteral("Right Ctrl"), QStringLiteral("Right Ctrl")},
        {KeyWatch::inputDevices, QStringLiteral("Right Ctrl"), QStringLiteral("Right Ctrl")},
        {KeyWatch::shortcut, QStringLiteral("Ctrl+Super+K"), QStringLiteral("Ctrl+Super+K")},
        {KeyWatch::shortcut, QStringLiteral("your dictation shortcut"), QStringLiteral("your dictation shortcut")},
        {KeyWatch::none, QStringLiteral("Right Ctrl"), QStringLiteral("your kiv --toggle shortcut")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        SCOPED_TRACE(int(c.watch));
        EXPECT_EQ(KeyRouteGuidance::accessibilityNeededNotice(c.watch, c.key),
            QStringLiteral("Turn on accessibility in the desktop's accessibility settings — until you do, dictation "
                           "with %1 pastes without Kiv seeing the field you're typing in.")
                .arg(c.gesture));
        EXPECT_EQ(KeyRouteGuidance::accessibilityLostNotice(c.watch, c.key),
            QStringLiteral("Accessibility was turned off. Dictation with %1 still pastes, but Kiv can't see the field "
                           "you're typing in until you turn it back on in the desktop's accessibility settings.")
                .arg(c.gesture));
    }
}

// On X11 the grant covers the key and the typing too; on the Wayland routes neither goes through
// the accessibility bus, so the guide says it is optional there and what it is still for.
TEST(KeyRouteGuidance, AccessibilityIsOptionalWhereKeysAndPastesDoNotNeedIt)
{
    const QString optional = QStringLiteral("Dictation pastes without it. With it, Kiv sees the field and app you're "
                                            "typing in — the caret, its text, a password field — so the text fits where "
                                            "it goes.");
    struct Case {
        KeyWatch watch;
        bool desktopAssigned;
        bool optional;
        QString why;
    };
    const Case cases[] = {
        {KeyWatch::whole, false, false,
            QStringLiteral("Detects the Right Ctrl key, sees where your cursor is, and pastes text into other apps.")},
        {KeyWatch::whole, true, false, QStringLiteral("Sees where your cursor is, and pastes text into other apps.")},
        {KeyWatch::shortcut, true, true, optional},
        {KeyWatch::inputDevices, false, true, optional},
        {KeyWatch::none, false, true, optional},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.watch));
        EXPECT_EQ(KeyRouteGuidance::accessibilityOptional(c.watch), c.optional);
        EXPECT_EQ(KeyRouteGuidance::accessibilityWhy(c.watch, c.desktopAssigned), c.why);
    }
}

// However narrow the column, a line never ends inside the command the user has to type.
TEST(KeyRouteGuidance, TheCommandStaysWholeWhereTheTextWraps)
{
    const QStringList texts{
        KeyRouteGuidance::forRoute(KeyWatch::none, Desktop::gnome)->body,
        KeyRouteGuidance::forRoute(KeyWatch::none, Desktop::kde)->body,
        KeyRouteGuidance::forRoute(KeyWatch::none, Desktop::other)->body,
        KeyRouteGuidance::forRoute(KeyWatch::none, Desktop::sway)->body,
        KeyRouteGuidance::anyAppInvitation(KeyWatch::none, QStringLiteral("Right Ctrl")),
    };
    const QString command = KeyRouteGuidance::toggleCommand;
    for (const QString& text : texts) {
        const qsizetype start = text.indexOf(command);
        ASSERT_GE(start, 0) << text.toStdString();
        for (int width = 80; width <= 560; width += 3) {
            QTextLayout layout(text, QFont(QStringLiteral("Inter"), 12));
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(width);
                const int end = line.textStart() + line.textLength();
                EXPECT_FALSE(end > start && end < start + command.size())
                    << "broken at width " << width << ": " << text.mid(line.textStart(), line.textLength()).toStdString();
            }
            layout.endLayout();
        }
    }
}

}  // namespace
