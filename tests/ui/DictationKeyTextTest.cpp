/*
 * Tests the text that names the dictation key. With no desktop assigning the key, the text is
 * about Right Ctrl. With a desktop trigger, the text names that trigger. With a desktop that
 * assigns one but has none set, the text says no shortcut is set. The same rules feed the
 * onboarding caption, through the shared DesktopShortcut, and the General settings keycap, which
 * follows later assignments without a rebuild.
 */
#include "FakeDesktopShortcut.h"
#include "FakeFnKeyUsage.h"
#include "FakeMainQueue.h"
#include "FakeSystemSettings.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include "ui/onboarding/OnboardingGates.h"
#include "ui/settings/GeneralSettingsView.h"
#include "ui/theme/DictationKeyText.h"
#include "ui/theme/ThemeManager.h"

#include <QLabel>
#include <gtest/gtest.h>

TEST(DictationKeyTextTest, NamesTheKeyByWhoAssignsIt)
{
    struct Case {
        DictationKeyText key;
        const char* keyName;
        const char* holdKeycap;
        const char* onboardingTitle;
    };
    // Each key is {desktop-assigned flag, trigger}; the flag alone decides whether Right Ctrl is
    // mentioned, the trigger only what is shown.
    const Case cases[] = {
        {{false, {}}, "Right Ctrl", "hold Right Ctrl", "Free the Right Ctrl key"},
        {{true, QStringLiteral("Ctrl+Alt+D")}, "Ctrl+Alt+D", "hold Ctrl+Alt+D", "Your dictation shortcut: Ctrl+Alt+D"},
        // The desktop's dialog has not assigned one yet (or the user left it empty).
        {{true, {}}, "your dictation shortcut", "no shortcut assigned yet", "Choose your dictation shortcut"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyName);
        EXPECT_EQ(c.key.keyName(), QString::fromUtf8(c.keyName));
        EXPECT_EQ(c.key.holdKeycap(), QString::fromUtf8(c.holdKeycap));
        EXPECT_EQ(c.key.onboardingTitle(), QString::fromUtf8(c.onboardingTitle));
        // Where the desktop assigns the key, nothing tells the user to free Right Ctrl.
        EXPECT_EQ(c.key.onboardingDetail().contains(QLatin1String("Right Ctrl")), !c.key.desktopAssigned);
        EXPECT_EQ(c.key.settingsNote().contains(QLatin1String("Right Ctrl")), !c.key.desktopAssigned);
    }
    FakeDesktopShortcut desktop;
    desktop.trigger = QStringLiteral("Super+Space");
    // of() takes the flag and the trigger from the desktop object.
    EXPECT_EQ(DictationKeyText::of(desktop), (DictationKeyText{true, QStringLiteral("Super+Space")}));
    // A desktop with no shortcut of its own gives the default value, the Right Ctrl wording.
    EXPECT_EQ(DictationKeyText::of(NullDesktopShortcut()), DictationKeyText());
}

TEST(DictationKeyTextTest, TheOnboardingCaptionNamesTheDesktopsShortcut)
{
    OnboardingGates::State state;
    state.step = 2;
    state.modelsReady = true;
    state.accessibility = true;
    state.microphone = PermissionState::granted;
    auto desktop = std::make_shared<FakeDesktopShortcut>();
    desktop->trigger = QStringLiteral("Ctrl+Alt+D");
    // Installs the fake as the shared desktop shortcut for this scope, where the caption reads it.
    const TestSupport::ScopedShared<DesktopShortcut> sharedDesktopShortcut{desktop};
    EXPECT_EQ(OnboardingGates::caption(state), QStringLiteral("Hold Ctrl+Alt+D and say the sample to continue."));
    // With no shared desktop shortcut, the caption falls back to Right Ctrl.
    DesktopShortcut::setShared(nullptr);
    EXPECT_EQ(OnboardingGates::caption(state), QStringLiteral("Hold Right Ctrl and say the sample to continue."));
}

TEST(DictationKeyTextTest, SettingsShowTheDesktopsTriggerAndFollowItsChanges)
{
    TestSupport::resetDefaults();
    UserDefaults& defaults = UserDefaults::standard();
    ThemeManager themes(defaults);
    FakeMainQueue queue;
    FakeSystemSettings panes;
    FakeFnKeyUsage fn;
    FakeDesktopShortcut desktop;
    desktop.trigger = QStringLiteral("Ctrl+Alt+D");
    GeneralSettingsServices services{&defaults, &themes, &queue, &panes, &fn, false};
    // Set by name after the braces, which leave this member at its default.
    services.desktopShortcut = &desktop;
    GeneralSettingsView view(Theme::theme(ThemeID::kiv), false, {}, services);
    auto* keycap = view.findChild<QLabel*>(QStringLiteral("dictateKeycap"));
    ASSERT_NE(keycap, nullptr);
    EXPECT_EQ(keycap->text(), QStringLiteral("hold Ctrl+Alt+D"));
    // No chord of Kiv's own can be kept where the desktop assigns the key.
    EXPECT_EQ(view.findChild<QWidget*>(QStringLiteral("HotkeyRecorderView")), nullptr);

    // A new assignment on the desktop updates the shown keycap of the existing view.
    desktop.assign(QStringLiteral("Super+Space"));
    EXPECT_EQ(keycap->text(), QStringLiteral("hold Super+Space"));

    // Where Kiv watches the key itself, the settings are as they were.
    NullDesktopShortcut own;
    // A desktop that assigns nothing: the page shows the Right Ctrl wording and offers the hotkey
    // recorder again.
    services.desktopShortcut = &own;
    GeneralSettingsView watched(Theme::theme(ThemeID::kiv), false, {}, services);
    EXPECT_EQ(watched.findChild<QLabel*>(QStringLiteral("dictateKeycap"))->text(), QStringLiteral("hold Right Ctrl"));
    EXPECT_NE(watched.findChild<QWidget*>(QStringLiteral("HotkeyRecorderView")), nullptr);
}
