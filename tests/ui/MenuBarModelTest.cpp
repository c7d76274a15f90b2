/*
 * Tests the menu bar model's pure functions. These turn permission and speech-service state into a
 * status line, its dot colour and a remedy. They also list the shortcut rows for the current
 * hotkey, key watching and desktop, and build the dictation row, version caption and
 * language-notice flag. resolve() then maps a remedy to a concrete action such as a settings pane,
 * a URL or the app's own settings window. Most tests are table-driven, with each row naming its
 * expected result.
 */
#include "ui/menubar/MenuBarModel.h"

#include <gtest/gtest.h>

namespace {
using namespace MenuBarModel;
using K = SpeechToTextService::State::Kind;
using Mic = MicrophoneAuthorization;

TEST(MenuBarModel, StatusLineFirstBlockingConditionWins)
{
    // Each row is one combination of accessibility trust, microphone authorization and speech
    // state, paired with the expected line.
    struct Row {
        bool trusted;
        Mic mic;
        K speech;
        QString label;
        Status status;
        std::optional<Remedy::Kind> remedy;
    };
    // Precedence runs accessibility first, then a denied or restricted microphone, then the speech
    // state. Loading states warn without a remedy, a failed model points to the app settings, and
    // transcribing still reads Ready.
    const QList<Row> rows{
        // Accessibility is checked before everything else.
        {false, Mic::denied, K::error, "Accessibility access off", Status::error, Remedy::Kind::accessibility},
        {false, Mic::authorized, K::ready, "Accessibility access off", Status::error, Remedy::Kind::accessibility},
        {true, Mic::denied, K::error, "Microphone access off", Status::error, Remedy::Kind::microphone},
        {true, Mic::restricted, K::ready, "Microphone access off", Status::error, Remedy::Kind::microphone},
        // Not asked yet is not blocking.
        {true, Mic::notDetermined, K::ready, "Ready", Status::ok, std::nullopt},
        {true, Mic::authorized, K::uninitialized, "Preparing model…", Status::warning, std::nullopt},
        {true, Mic::authorized, K::loading, "Preparing model…", Status::warning, std::nullopt},
        {true, Mic::authorized, K::error, "Model failed to load", Status::error, Remedy::Kind::kivSettings},
        {true, Mic::authorized, K::ready, "Ready", Status::ok, std::nullopt},
        {true, Mic::authorized, K::transcribing, "Ready", Status::ok, std::nullopt},
    };
    for (const Row& row : rows) {
        const StatusLine line = statusLine(row.trusted, row.mic, row.speech);
        // The row's label appears in any failure message, naming the row that failed.
        SCOPED_TRACE(row.label.toStdString());
        EXPECT_EQ(line.label, row.label);
        EXPECT_EQ(line.status, row.status);
        // ASSERT stops the row before line.remedy is dereferenced when the presence of a remedy
        // disagrees.
        ASSERT_EQ(line.remedy.has_value(), row.remedy.has_value());
        if (row.remedy) {
            EXPECT_EQ(line.remedy->kind, *row.remedy);
        }
    }
}

TEST(MenuBarModel, DotColourFollowsSeverityAndIsDangerWithoutDelegate)
{
    for (bool dark : {false, true}) {
        // Every theme, in both light and dark modes, maps each severity to its own resolved
        // colour.
        for (ThemeID id : ThemeIDs::allCases()) {
            const Theme t = Theme::theme(id);
            EXPECT_EQ(statusColor(StatusLine{"Ready", Status::ok, {}}, t, dark), t.success.resolve(dark));
            EXPECT_EQ(statusColor(StatusLine{"x", Status::warning, {}}, t, dark), t.warning.resolve(dark));
            EXPECT_EQ(statusColor(StatusLine{"x", Status::error, {}}, t, dark), t.danger.resolve(dark));
            // With no status line at all, the dot shows danger.
            EXPECT_EQ(statusColor(std::nullopt, t, dark), t.danger.resolve(dark));
        }
    }
    EXPECT_EQ(unavailableLabel(), "Status unavailable");
}

TEST(MenuBarModel, ShortcutsShowCustomHotkeyInsteadOfFn)
{
    const QList<ShortcutRow> standard{{"Talk", "hold Right Ctrl"}, {"Switch modes", "shift"}, {"Cancel", "esc"}};
    // Without a custom hotkey the standard rows are returned.
    EXPECT_EQ(shortcutRows(std::nullopt), standard);
    const QList<ShortcutRow> custom = shortcutRows(QStringLiteral("Ctrl+Super+K"));
    // A custom hotkey replaces only the Talk row; the rest stay the same.
    EXPECT_EQ(custom[0], (ShortcutRow{"Talk", "Ctrl+Super+K"}));
    EXPECT_EQ(custom.mid(1), standard.mid(1));
    // The keyboard devices watch every key as X11 does; with no key at all the bound command talks.
    EXPECT_EQ(shortcutRows(std::nullopt, KeyWatch::inputDevices), standard);
    const QList<ShortcutRow> commandOnly{{"Talk", "your kiv --toggle shortcut"}};
    // When no keys are watched, the hotkey no longer matters and only the command row is left.
    EXPECT_EQ(shortcutRows(QStringLiteral("Ctrl+Super+K"), KeyWatch::none), commandOnly);
    EXPECT_EQ(shortcutRows(std::nullopt, KeyWatch::none, KeyRouteGuidance::Desktop::gnome), commandOnly);
    // sway binds the key's release too: the held key bound to start and stop comes first.
    const QList<ShortcutRow> sway{{"Hold to talk", "your kiv --start/--stop key"}, commandOnly[0]};
    // On sway without key watching, a hold row comes before the command row; with input devices
    // watched, sway gets the standard rows.
    EXPECT_EQ(shortcutRows(std::nullopt, KeyWatch::none, KeyRouteGuidance::Desktop::sway), sway);
    EXPECT_EQ(shortcutRows(std::nullopt, KeyWatch::inputDevices, KeyRouteGuidance::Desktop::sway), standard);
}

TEST(MenuBarModel, DictationRowAndVersionCaption)
{
    // The flag switches both the title and the symbol.
    EXPECT_EQ(dictationRow(true).title, "Stop & Insert");
    EXPECT_EQ(dictationRow(true).symbol, "stop.fill");
    EXPECT_EQ(dictationRow(false).title, "Start Listening");
    EXPECT_EQ(dictationRow(false).symbol, "mic.fill");

    EXPECT_EQ(versionCaption("1.4.2", "311"), "Version 1.4.2 (311)");
    // An empty version or build is shown as an em dash.
    EXPECT_EQ(versionCaption("", "311"), "Version — (311)");
    EXPECT_EQ(versionCaption("1.4.2", ""), "Version 1.4.2 (—)");
}

TEST(MenuBarModel, LanguageNoticeOnlyWithAnalyzerUntilSeen)
{
    // The notice shows only when the first flag is set and the second is not.
    EXPECT_TRUE(languageNoticeVisible(true, false));
    EXPECT_FALSE(languageNoticeVisible(true, true));
    EXPECT_FALSE(languageNoticeVisible(false, false));
    EXPECT_FALSE(languageNoticeVisible(false, true));
}

TEST(MenuBarModel, RemediesResolveToPanesUrlsOrSettings)
{
    using A = Resolution::Action;
    // The accessibility remedy opens its pane and prompts for access without touching the
    // microphone; the microphone remedy is the mirror case.
    const Resolution access = resolve({Remedy::Kind::accessibility, {}});
    EXPECT_EQ(access.action, A::openSettingsPane);
    EXPECT_EQ(access.pane, Resolution::Pane::accessibility);
    EXPECT_TRUE(access.promptAccessibility);
    EXPECT_FALSE(access.requestMicrophone);

    const Resolution mic = resolve({Remedy::Kind::microphone, {}});
    EXPECT_EQ(mic.action, A::openSettingsPane);
    EXPECT_EQ(mic.pane, Resolution::Pane::microphone);
    EXPECT_TRUE(mic.requestMicrophone);
    EXPECT_FALSE(mic.promptAccessibility);

    // A failed model opens the app's own settings on the transcription section.
    EXPECT_EQ(resolve({Remedy::Kind::kivSettings, {}}).action, A::openKivSettings);
    EXPECT_EQ(resolve({Remedy::Kind::kivSettings, {}}).section, SettingsSection::transcription);
    // The desktop's consent dialog is all there is to it: nothing else opens.
    const Resolution typing = resolve({Remedy::Kind::allowTyping, {}});
    EXPECT_EQ(typing.action, A::askOnly);
    EXPECT_TRUE(typing.promptAccessibility);

    // A valid absolute URL is passed through unchanged.
    const Resolution url = resolve({Remedy::Kind::systemSettings, "settings://privacy/microphone"});
    EXPECT_EQ(url.action, A::openUrl);
    EXPECT_EQ(url.url, "settings://privacy/microphone");
    // A text that is no absolute address opens the settings window instead.
    for (const QString& bad : {QString(), QStringLiteral("not a url"), QStringLiteral("http://exa mple.com/%zz")})
        EXPECT_EQ(resolve({Remedy::Kind::systemSettings, bad}).action, A::openKivSettings) << bad.toStdString();
}
}  // namespace
