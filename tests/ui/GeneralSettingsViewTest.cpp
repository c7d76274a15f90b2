/*
 * Tests the General settings page: its stored values, switches, login item, key-route notes and
 * previews. The fixture's build() makes a fresh page over a temporary defaults file, a fake main
 * queue, fake settings panes, fake Fn-key usage and a shared fake login-item record. Tests then
 * drive the page by mouse, keyboard and accessibility actions and check what was stored and which
 * widgets show. The last tests go through a whole SettingsView, to see the page rebuilt on route
 * and theme changes and torn down cleanly when the section changes.
 */
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "FakeFnKeyUsage.h"
#include "FakeKeyEvents.h"
#include "FakeLoginItems.h"
#include "FakeMainQueue.h"
#include "FakeSystemSettings.h"
#include "platform/linux/XdgAutostart.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "ui/overlay/OverlayView.h"
#include "platform/RouteChanges.h"
#include "ui/settings/GeneralSettingsView.h"
#include "ui/settings/HotkeyRecorderView.h"
#include "ui/settings/SettingsControls.h"
#include "ui/settings/SettingsSections.h"
#include "ui/settings/SettingsView.h"
#include "ui/theme/ThemeManager.h"

#include <QAccessible>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <functional>
#include <optional>
#include <tuple>

namespace {

// Each test starts from cleared standard defaults and a new FakeLoginItems installed as the shared
// record; `loginItems` keeps a handle to it for checks.
class GeneralSettingsViewTest : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<LoginItems>> sharedLoginItems;

    void SetUp() override
    {
        // Clears the standard store, so nothing stored by an earlier test is read here.
        TestSupport::resetDefaults();
        loginItems = std::make_shared<FakeLoginItems>();
        // Tests that need another record call LoginItems::setShared themselves; the scoped holder
        // still puts the earlier one back at the end.
        sharedLoginItems.emplace(loginItems);
    }
    void TearDown() override
    {
        view.reset();
        TestSupport::resetDefaults();
    }

    GeneralSettingsView& build(GeneralSettingsActions actions = {})
    {
        // The old page goes before the new one is made, so only one page is attached to the stores
        // and the queue at a time.
        view.reset();
        // dark and reduceMotion are read at each call, so a test changes them and builds again.
        view = std::make_unique<GeneralSettingsView>(Theme::theme(ThemeID::kiv), dark, std::move(actions),
            GeneralSettingsServices{&defaults, &themes, &queue, &panes, &fn, reduceMotion});
        // Shown at a fixed size, so every row has a real rectangle to click and isVisibleTo gives
        // answers that mean something.
        view->resize(640, 900);
        view->show();
        return *view;
    }
    template <typename T = QWidget>
    T* find(const QString& name) const
    {
        // Gives the first child of the given type and name, or null when there is none, so a
        // missing row can be checked for.
        const QList<T*> all = view->findChildren<T*>(name);
        return all.isEmpty() ? nullptr : all.first();
    }
    BrandToggle* toggle(const QString& name) const { return find<BrandToggle>(name); }
    // Every text the section shows, one per line.
    QString shownTexts() const
    {
        // Counts only labels visible within the page, so the text of hidden rows is left out.
        QStringList texts;
        for (QLabel* label : view->findChildren<QLabel*>())
            if (label->isVisibleTo(view.get()))
                texts << label->text();
        return texts.join(QLatin1Char('\n'));
    }
    bool shown(const QString& name) const
    {
        // A missing widget and a hidden one both count as not shown.
        QWidget* w = find(name);
        return w && w->isVisibleTo(view.get());
    }
    void click(QAbstractButton* button) const
    {
        ASSERT_NE(button, nullptr);
        // Clicks the centre of the button, as a user would.
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    }
    // Empty when no segment is selected, as for an unknown stored mode.
    std::optional<QString> appearanceSegment() const { return find<SegmentedPicker>("appearance")->value(); }
    QAbstractButton* segment(const QString& title) const
    {
        // Segments are told apart by their "title" property, not by their text.
        for (QAbstractButton* b : find<SegmentedPicker>("appearance")->segments())
            if (b->property("title").toString() == title)
                return b;
        return nullptr;
    }

    QTemporaryDir dir;
    // Declared after dir, because members are set up in declaration order and the file path comes
    // from dir.
    UserDefaults defaults{dir.filePath(QStringLiteral("d.json"))};
    // Set up after defaults, which it is given.
    ThemeManager themes{defaults};
    FakeMainQueue queue;
    FakeSystemSettings panes;
    FakeFnKeyUsage fn;
    std::shared_ptr<FakeLoginItems> loginItems;
    bool dark = false;
    bool reduceMotion = false;
    std::unique_ptr<GeneralSettingsView> view;
};

// Nothing is stored, so every control shows its built-in default.
TEST_F(GeneralSettingsViewTest, WithNothingStoredShowsTheDefaults)
{
    build();
    EXPECT_TRUE(toggle("overlayEnabled")->isChecked());
    EXPECT_TRUE(toggle("showsIndicator")->isChecked());
    EXPECT_TRUE(toggle("showsMode")->isChecked());
    EXPECT_TRUE(toggle("showsContext")->isChecked());
    EXPECT_FALSE(toggle("launchAtLogin")->isChecked());
    // With nothing stored, the loader is "Wave" and the mode is dark.
    EXPECT_EQ(find<QComboBox>("loadingAnimation")->currentText(), "Wave");
    EXPECT_EQ(appearanceSegment(), QStringLiteral("dark"));
    EXPECT_FALSE(shown("allOffNote"));
    EXPECT_FALSE(shown("loginItemError"));
    EXPECT_FALSE(shown("approveLoginItem"));
    // Showing the values wrote nothing.
    EXPECT_TRUE(defaults.keys().isEmpty());
    // No Dock on this desktop: no row for it.
    EXPECT_EQ(toggle("showInDock"), nullptr);
}

TEST_F(GeneralSettingsViewTest, ValuesOfTheWrongTypeReadAsTheDefault)
{
    // A string "false" under a switch key is ignored and the default, on, is shown.
    defaults.setString(QStringLiteral("overlayEnabled"), QStringLiteral("false"));
    defaults.setString(QStringLiteral("overlayShowsMode"), QStringLiteral("no"));
    defaults.setBool(QStringLiteral("overlayShowsContext"), false);
    defaults.setDouble(QStringLiteral("overlayShowsIndicator"), 0);
    // Numbers under text keys are ignored: the mode reads dark and the loader reads Wave.
    defaults.setDouble(QStringLiteral("appearance"), 1);
    defaults.setDouble(QStringLiteral("overlayLoadingAnimation"), 3);
    // A string under the dock key is ignored and the row shows off.
    defaults.setString(QStringLiteral("showInDock"), QStringLiteral("true"));
    // Passing a dock action is what makes the showInDock row exist; without one, as in the first
    // test, there is no row.
    build({.applyDockVisibility = [](bool) {}});
    EXPECT_TRUE(toggle("overlayEnabled")->isChecked());
    EXPECT_TRUE(toggle("showsMode")->isChecked());
    EXPECT_FALSE(toggle("showsContext")->isChecked());
    // A number is read as the card reads it.
    EXPECT_FALSE(toggle("showsIndicator")->isChecked());
    EXPECT_EQ(appearanceSegment(), QStringLiteral("dark"));
    EXPECT_EQ(find<QComboBox>("loadingAnimation")->currentText(), "Wave");
    EXPECT_FALSE(toggle("showInDock")->isChecked());

    // A mode name the picker does not know selects no segment at all, rather than a default one.
    defaults.setString(QStringLiteral("appearance"), QStringLiteral("sepia"));
    build();
    EXPECT_EQ(appearanceSegment(), std::nullopt);
    for (QAbstractButton* b : find<SegmentedPicker>("appearance")->segments())
        EXPECT_FALSE(b->isChecked());
}

TEST_F(GeneralSettingsViewTest, OverlaySwitchesWriteAndDimTheirRows)
{
    build();
    OverlayPreviewCard* appearance = view->appearancePreview();
    OverlayPreviewCard* processing = view->processingPreview();
    ASSERT_NE(appearance->card(), nullptr);
    ASSERT_NE(processing->card(), nullptr);

    // Turning the overlay off stores false and disables every row that depends on it.
    click(toggle("overlayEnabled"));
    EXPECT_EQ(defaults.boolValue("overlayEnabled"), false);
    for (const char* name : {"showsIndicator", "showsMode", "showsContext"})
        EXPECT_FALSE(toggle(QString::fromLatin1(name))->isEnabled()) << name;
    EXPECT_FALSE(find<QComboBox>("loadingAnimation")->isEnabled());
    // Both previews show the placeholder, on the same sessions.
    EXPECT_EQ(view->appearancePreview(), appearance);
    EXPECT_EQ(view->processingPreview(), processing);
    // Each preview keeps its object and swaps its card for the placeholder.
    EXPECT_EQ(appearance->card(), nullptr);
    EXPECT_NE(appearance->offPreview(), nullptr);
    EXPECT_EQ(processing->card(), nullptr);
    // A dimmed switch takes no clicks.
    click(toggle("showsMode"));
    // The click on the disabled switch stored nothing at all.
    EXPECT_FALSE(defaults.contains("overlayShowsMode"));

    click(toggle("overlayEnabled"));
    EXPECT_EQ(defaults.boolValue("overlayEnabled"), true);
    EXPECT_TRUE(toggle("showsMode")->isEnabled());
    // Turning it back on enables the rows again and brings the card back.
    EXPECT_NE(appearance->card(), nullptr);
}

TEST_F(GeneralSettingsViewTest, AllPartsOffNoteAndPreviewIdentities)
{
    build();
    // QPointer, because replaced previews may be deleted: a raw pointer to freed memory could even
    // equal a new preview at the same address, while a QPointer reads null.
    QPointer<OverlayPreviewCard> appearance = view->appearancePreview();
    QPointer<OverlayPreviewCard> processing = view->processingPreview();

    click(toggle("showsIndicator"));
    EXPECT_EQ(defaults.boolValue("overlayShowsIndicator"), false);
    // A part changes the identity of both previews: fresh sessions and cards.
    EXPECT_NE(view->appearancePreview(), appearance.data());
    EXPECT_NE(view->processingPreview(), processing.data());
    EXPECT_FALSE(view->appearancePreview()->card()->inputs().components.showsIndicator);
    click(toggle("showsMode"));
    EXPECT_FALSE(shown("allOffNote"));
    click(toggle("showsContext"));
    // The note appears only once indicator, mode and context are all off.
    EXPECT_TRUE(shown("allOffNote"));
    EXPECT_EQ(find<QLabel>("allOffNote")->text(),
        "With everything above switched off the card is at its smallest, so the animation is scaled down to fit "
        "inside it. Pick “Card only” to let the border do the work instead.");
    // It also hides while the overlay itself is off, and comes back with it.
    click(toggle("overlayEnabled"));
    EXPECT_FALSE(shown("allOffNote"));
    click(toggle("overlayEnabled"));
    EXPECT_TRUE(shown("allOffNote"));
    click(toggle("showsMode"));
    EXPECT_FALSE(shown("allOffNote"));

    // The loader replaces only the processing preview.
    appearance = view->appearancePreview();
    processing = view->processingPreview();
    auto* loader = find<QComboBox>("loadingAnimation");
    const int dots = loader->findText(QStringLiteral("Dots"));
    ASSERT_GE(dots, 0);
    // setCurrentIndex does not emit activated, which Qt sends only for a user's choice, so the
    // test emits it as a pick would.
    loader->setCurrentIndex(dots);
    emit loader->activated(dots);
    EXPECT_EQ(defaults.stringValue("overlayLoadingAnimation"), QStringLiteral("dots"));
    // A new loader leaves the appearance preview as it is and builds a new processing preview.
    EXPECT_EQ(view->appearancePreview(), appearance.data());
    EXPECT_NE(view->processingPreview(), processing.data());
    EXPECT_EQ(view->processingPreview()->card()->inputs().loader, LoadingAnimation::dots);

    // The identity joins the loader name with the three flags, so a change in any of them gives a
    // different string and a new preview.
    EXPECT_EQ(GeneralSettingsView::processingPreviewIdentity("wave", true, false, true), "wave|truefalsetrue");
    EXPECT_NE(GeneralSettingsView::appearancePreviewIdentity(true, false, false),
        GeneralSettingsView::appearancePreviewIdentity(false, true, false));
}

TEST_F(GeneralSettingsViewTest, ChangesFromAnotherWindowShowAtOnce)
{
    build();
    // Written straight to the store, as another window would; the page reflects it without being
    // built again.
    defaults.setBool(QStringLiteral("overlayShowsMode"), false);
    EXPECT_FALSE(toggle("showsMode")->isChecked());
    defaults.setString(QStringLiteral("appearance"), QStringLiteral("light"));
    EXPECT_EQ(appearanceSegment(), QStringLiteral("light"));
    defaults.setBool(QStringLiteral("overlayEnabled"), false);
    EXPECT_FALSE(toggle("overlayEnabled")->isChecked());
    // The overlay switch read from the store also disables the rows under it.
    EXPECT_FALSE(toggle("showsContext")->isEnabled());
}

// However the segment is chosen (the mouse, the keyboard, a screen reader's action on the
// control), exactly one shows as selected and the mode is saved and applied once. Choosing the
// selected one again keeps it selected.
TEST_F(GeneralSettingsViewTest, AModeIsChosenAlikeByMouseKeyboardAndScreenReader)
{
    const std::pair<const char*, std::function<void(QAbstractButton*)>> ways[] = {
        {"click", [this](QAbstractButton* b) { click(b); }},
        {"space", [](QAbstractButton* b) {
             b->setFocus();
             QTest::keyClick(b, Qt::Key_Space);
         }},
        {"accessible action", [](QAbstractButton* b) {
             // Acts on the button's accessibility interface, as an assistive program would,
             // instead of sending a mouse or key event.
             QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(b);
             ASSERT_NE(accessible, nullptr);
             QAccessibleActionInterface* actions = accessible->actionInterface();
             ASSERT_NE(actions, nullptr);
             ASSERT_FALSE(actions->actionNames().isEmpty());
             // What an assistive program offers first and runs on "activate".
             actions->doAction(actions->actionNames().first());
         }},
    };
    for (const auto& [way, choose] : ways) {
        SCOPED_TRACE(way);
        // Every way starts from the same stored mode, so all three sequences run the same.
        defaults.setString(QStringLiteral("appearance"), QStringLiteral("dark"));
        int applied = 0;
        build({.applyAppearance = [&applied] { ++applied; }});
        // Auto is chosen twice. The second time, on the segment already selected, it still raises
        // the count from 2 to 3 and stays the only one checked.
        for (const auto& [title, value, appliedAfter] : {std::tuple{"Light", "light", 1}, {"Auto", "auto", 2},
                 {"Auto", "auto", 3}, {"Dark", "dark", 4}}) {
            SCOPED_TRACE(title);
            choose(segment(QString::fromLatin1(title)));
            // The action may run from the event loop, as a click animated for the eye does.
            EXPECT_TRUE(QTest::qWaitFor([&] { return applied == appliedAfter; }, 2000)) << applied;
            EXPECT_EQ(defaults.stringValue("appearance"), QString::fromLatin1(value));
            EXPECT_EQ(appearanceSegment(), QString::fromLatin1(value));
            QStringList selected;
            for (QAbstractButton* b : find<SegmentedPicker>("appearance")->segments())
                if (b->isChecked())
                    selected << b->property("title").toString();
            // Exactly one segment is checked, and it is the one just chosen.
            EXPECT_EQ(selected, QStringList{QString::fromLatin1(title)});
        }
    }
}

TEST_F(GeneralSettingsViewTest, AppearanceModeAndThemeSwatches)
{
    int applied = 0;
    build({.applyAppearance = [&applied] { ++applied; }});
    click(segment("Light"));
    EXPECT_EQ(defaults.stringValue("appearance"), QStringLiteral("light"));
    EXPECT_EQ(appearanceSegment(), QStringLiteral("light"));
    // Each click stores the mode and calls the apply action once.
    EXPECT_EQ(applied, 1);
    click(segment("Auto"));
    EXPECT_EQ(defaults.stringValue("appearance"), QStringLiteral("auto"));
    EXPECT_EQ(applied, 2);

    QList<ThemeSwatch*> swatches = view->findChildren<ThemeSwatch*>();
    // Five swatches in the order of ThemeManager::allThemes, with only the default theme marked
    // selected.
    ASSERT_EQ(swatches.size(), 5);
    QStringList order;
    for (ThemeSwatch* s : swatches) {
        order << s->theme().name;
        EXPECT_EQ(s->isSelected(), s->theme().id == ThemeID::kiv);
    }
    QStringList expected;
    for (const Theme& t : ThemeManager::allThemes())
        expected << t.name;
    EXPECT_EQ(order, expected);
    // Clicking a swatch selects that theme and stores its raw id.
    click(swatches[2]);
    EXPECT_EQ(themes.selected(), ThemeManager::allThemes()[2].id);
    EXPECT_EQ(defaults.stringValue("selectedTheme"), ThemeIDs::rawValue(ThemeManager::allThemes()[2].id));
}

TEST_F(GeneralSettingsViewTest, LaunchAtLoginRegistersAndShowsWhatHappened)
{
    // The record already says enabled, so the switch must read it as on.
    loginItems->current = LoginItemStatus::enabled;
    build();
    EXPECT_TRUE(toggle("launchAtLogin")->isChecked());
    // Showing the value registered nothing.
    EXPECT_EQ(loginItems->registrations + loginItems->unregistrations, 0);

    click(toggle("launchAtLogin"));
    // Switching off unregisters once and the record shows not registered.
    EXPECT_EQ(loginItems->unregistrations, 1);
    EXPECT_EQ(loginItems->current, LoginItemStatus::notRegistered);
    EXPECT_FALSE(view->launchAtLogin());

    // With a failure set, the next registration attempt fails with this message.
    loginItems->failure = QStringLiteral("The autostart folder is read-only.");
    click(toggle("launchAtLogin"));
    EXPECT_EQ(loginItems->registrations, 1);
    // Registering failed and left it unregistered: the switch flips back off, without trying again.
    EXPECT_FALSE(toggle("launchAtLogin")->isChecked());
    EXPECT_EQ(loginItems->registrations, 1);
    EXPECT_EQ(loginItems->unregistrations, 1);
    ASSERT_TRUE(shown("loginItemError"));
    auto* error = find<QLabel>("loginItemError");
    EXPECT_EQ(error->text(), "Couldn't change this: The autostart folder is read-only.");
    // Plain text, so the failure message is shown as written and never read as markup.
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    // Shown in the theme's warning colour.
    EXPECT_EQ(error->palette().color(QPalette::WindowText), Theme::theme(ThemeID::kiv).warning.resolve(false));

    // With the failure cleared, registering succeeds and the error hides again.
    loginItems->failure.reset();
    click(toggle("launchAtLogin"));
    EXPECT_TRUE(toggle("launchAtLogin")->isChecked());
    EXPECT_FALSE(shown("loginItemError"));
    EXPECT_EQ(loginItems->current, LoginItemStatus::enabled);
}

// A login-item record that waits for the user's approval after registering.
class ApprovalLoginItems : public FakeLoginItems {
public:
    // Registers like the base fake, then leaves the record waiting for approval.
    void registerApp() override
    {
        FakeLoginItems::registerApp();
        current = LoginItemStatus::requiresApproval;
    }
};

TEST_F(GeneralSettingsViewTest, ApprovalKeepsTheSwitchOnAndOffersTheSettings)
{
    auto approval = std::make_shared<ApprovalLoginItems>();
    // Replaces the fixture's record; the fixture's scoped holder restores the earlier one
    // afterwards.
    LoginItems::setShared(approval);
    build();
    EXPECT_FALSE(shown("approveLoginItem"));
    click(toggle("launchAtLogin"));
    // Approval pending still counts as on, and the page offers the button that opens the
    // login-items settings.
    EXPECT_TRUE(toggle("launchAtLogin")->isChecked());
    EXPECT_TRUE(view->loginItemNeedsApproval());
    EXPECT_TRUE(shown("approveLoginItem"));
    EXPECT_TRUE(shown("loginItemNeedsApproval"));
    click(find<QAbstractButton>("approveLoginItem"));
    EXPECT_EQ(panes.opened, QList<SettingsPane>{SettingsPane::loginItems});
}

TEST_F(GeneralSettingsViewTest, AnAutostartFolderThatCannotBeMadeShowsTheError)
{
    // A plain file where the folder should be: creating it fails for any user.
    const QString blocker = dir.filePath(QStringLiteral("config"));
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const QString folder = blocker + QStringLiteral("/autostart");
    // The autostart folder asked for lies under a file, so it cannot be created.
    LoginItems::setShared(std::make_shared<XdgAutostart>(QStringLiteral("kiv"), QStringLiteral("/usr/bin/kiv"), folder));
    build();
    click(toggle("launchAtLogin"));
    EXPECT_FALSE(toggle("launchAtLogin")->isChecked());
    EXPECT_EQ(find<QLabel>("loginItemError")->text(),
        QStringLiteral("Couldn't change this: Couldn't create the folder “%1”.").arg(folder));
    // After the failure, no desktop entry was written.
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/kiv.desktop")));
}

TEST_F(GeneralSettingsViewTest, FnKeyRowFollowsTheUsageReadWhenShown)
{
    const struct {
        std::optional<qint64> value;
        const char* symbol;
        bool success;
    } cases[] = {
        {0, "checkmark.circle.fill", true},
        {1, "keyboard", false},
        {2, "keyboard", false},
        {3, "keyboard", false},
        {std::nullopt, "keyboard", false},
    };
    // Only usage 0 gets the check mark in the success colour. The values 1 to 3, and a failed
    // read, get the keyboard symbol in the secondary text colour.
    for (const auto& c : cases) {
        fn.value = c.value;
        // Each build reads the usage afresh when the page is shown.
        build();
        EXPECT_EQ(view->fnUsageType(), c.value);
        EXPECT_EQ(find("fnUsageSymbol")->property("symbol").toString(), QString::fromLatin1(c.symbol));
        const Theme kiv = Theme::theme(ThemeID::kiv);
        EXPECT_EQ(view->fnUsageColor(), c.success ? kiv.success.resolve(false) : kiv.textSecondary.resolve(false));
    }
    // Not read again while shown; read again when shown anew.
    const int reads = fn.reads;
    fn.value = 0;
    queue.advance(5);
    EXPECT_EQ(fn.reads, reads);
    view->hide();
    view->show();
    // Hiding and showing again reads once more and picks up the new value 0.
    EXPECT_EQ(fn.reads, reads + 1);
    EXPECT_EQ(view->fnUsageSymbol(), "checkmark.circle.fill");

    click(find<QAbstractButton>("openKeyboardSettings"));
    EXPECT_EQ(panes.opened, QList<SettingsPane>{SettingsPane::keyboard});

    // A desktop without a keyboard page (sway, Xfce, ...) gets no button that opens nothing.
    panes.missing = {SettingsPane::keyboard};
    build();
    EXPECT_EQ(find("openKeyboardSettings"), nullptr);
    EXPECT_TRUE(shown("fnUsageSymbol")) << "the row itself still says what the key does";
}

TEST_F(GeneralSettingsViewTest, VersionReplayAndDock)
{
    int replays = 0;
    QList<bool> docks;
    // Named members of the actions struct; any left out stay empty.
    build({.showOnboarding = [&replays] { ++replays; },
        .applyDockVisibility = [&docks](bool on) { docks << on; },
        .versionShort = "1.4",
        .versionBuild = "27"});
    EXPECT_EQ(find<QLabel>("version")->text(), "1.4 (27)");
    auto* replay = find<SettingsPushButton>("replayOnboarding");
    ASSERT_NE(replay, nullptr);
    EXPECT_EQ(replay->title(), "Replay welcome & permissions guide");
    // The ampersand is shown, never taken as a keyboard mnemonic.
    EXPECT_EQ(replay->text(), "Replay welcome && permissions guide");
    click(replay);
    EXPECT_EQ(replays, 1);

    ASSERT_NE(toggle("showInDock"), nullptr);
    EXPECT_FALSE(toggle("showInDock")->isChecked());
    click(toggle("showInDock"));
    EXPECT_EQ(defaults.boolValue("showInDock"), true);
    click(toggle("showInDock"));
    EXPECT_EQ(defaults.boolValue("showInDock"), false);
    EXPECT_EQ(docks, (QList<bool>{true, false}));

    // Without the application behind it, the button does nothing.
    build();
    click(find<SettingsPushButton>("replayOnboarding"));
    EXPECT_EQ(replays, 1);

    EXPECT_EQ(GeneralSettingsView::versionText("1.4", "27"), "1.4 (27)");
    // A missing part is shown as an em dash, and the other part is kept.
    EXPECT_EQ(GeneralSettingsView::versionText("", "27"), "— (27)");
    EXPECT_EQ(GeneralSettingsView::versionText("1.4", ""), "1.4 (—)");
}

TEST_F(GeneralSettingsViewTest, PreviewsFollowReducedMotion)
{
    build();
    EXPECT_FALSE(view->appearancePreview()->card()->reduceMotion());
    // Changed before building, because build() passes the field into the page's services.
    reduceMotion = true;
    build();
    EXPECT_TRUE(view->appearancePreview()->card()->reduceMotion());
    EXPECT_TRUE(view->processingPreview()->card()->reduceMotion());
    // A replaced preview keeps it.
    click(toggle("showsContext"));
    EXPECT_TRUE(view->processingPreview()->card()->reduceMotion());
}

TEST_F(GeneralSettingsViewTest, TheSectionHoldsTheHotkeyRecorder)
{
    build();
    ASSERT_NE(find<HotkeyRecorderView>("HotkeyRecorderView"), nullptr);
    EXPECT_EQ(find<SettingsPushButton>("recordButton")->title(), "Click to record");
}

// A Wayland desktop where no key reaches Kiv: the Hotkey group says how to bind the toggle
// command and offers the keyboard devices, whose switch is stored for the next start. Where the
// key works as always nothing of it shows.
TEST_F(GeneralSettingsViewTest, WithoutAKeyRouteTheHotkeyGroupSaysWhatToDo)
{
    // Key events whose route is set by the test; keyWatch() is all this fake changes.
    struct RoutedKeys : FakeKeyEvents {
        KeyWatch watch = KeyWatch::none;
        KeyWatch keyWatch() override { return watch; }
    };
    build();
    // Before the fake is shared, the key works as usual: there is no route group and no device
    // switch.
    EXPECT_EQ(find<QLabel>("keyRouteTitle"), nullptr);
    EXPECT_EQ(toggle("readInputDevices"), nullptr);

    EXPECT_TRUE(shownTexts().contains(QStringLiteral("Keep Right Ctrl free for dictation")));
    EXPECT_NE(find<HotkeyRecorderView>("HotkeyRecorderView"), nullptr);

    auto keys = std::make_shared<RoutedKeys>();
    const TestSupport::ScopedShared<KeyEvents> sharedKeyEvents{keys};
    // Saves the desktop name so it can be put back at the end of the test.
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    // A GNOME desktop, whose settings path appears in the instructions checked below.
    qputenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    build();
    // What cannot work here is not offered: no Right Ctrl, no Shift taps, no custom hotkey; the
    // Dictate row names what does, as the status window does.
    EXPECT_EQ(find<QLabel>("dictateKeycap")->text(), QStringLiteral("your kiv --toggle shortcut"));
    EXPECT_EQ(find<HotkeyRecorderView>("HotkeyRecorderView"), nullptr);
    const QString texts = shownTexts();
    for (const char* contradiction : {"hold Right Ctrl", "Keep Right Ctrl free", "Kiv listens for the Right Ctrl key",
             "Cycle mode", "Hold the Right Ctrl key to dictate"})
        EXPECT_FALSE(texts.contains(QString::fromLatin1(contradiction))) << contradiction << "\n" << texts.toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Bind the kiv --toggle shortcut")));
    EXPECT_FALSE(shown("fnUsageSymbol"));
    EXPECT_TRUE(shown("openKeyboardSettings"));
    ASSERT_NE(find<QLabel>("keyRouteTitle"), nullptr);
    EXPECT_EQ(find<QLabel>("keyRouteTitle")->text(), QStringLiteral("Bind a shortcut to dictate"));
    // The command is written with a no-break space and word joiners between the dashes, so the
    // text never wraps inside it.
    EXPECT_TRUE(find<QLabel>("keyRouteBody")->text().contains(QStringLiteral("Custom Shortcuts, add the command \"kiv\u00A0-\u2060-\u2060toggle\"")));
    ASSERT_NE(toggle("readInputDevices"), nullptr);
    EXPECT_FALSE(toggle("readInputDevices")->isChecked());
    click(toggle("readInputDevices"));
    // The switch only stores its value; the route is read again at the next build.
    EXPECT_EQ(defaults.boolValue(QStringLiteral("readInputDevices")), std::optional(true));

    // Next start, the devices are the route.
    keys->watch = KeyWatch::inputDevices;
    build();
    EXPECT_EQ(find<QLabel>("keyRouteTitle")->text(), QStringLiteral("Right Ctrl through the keyboard devices"));
    EXPECT_EQ(find<QLabel>("dictateKeycap")->text(), QStringLiteral("hold Right Ctrl"));
    EXPECT_NE(find<HotkeyRecorderView>("HotkeyRecorderView"), nullptr);
    // The stored true is read back as on.
    EXPECT_TRUE(toggle("readInputDevices")->isChecked());
    // Switched off where the key works otherwise: the switch stays, to be found again.
    keys->watch = KeyWatch::whole;
    build();
    EXPECT_EQ(find<QLabel>("keyRouteTitle"), nullptr);
    ASSERT_NE(toggle("readInputDevices"), nullptr);
    click(toggle("readInputDevices"));
    // Switching off is stored even though the route here does not depend on it.
    EXPECT_EQ(defaults.boolValue(QStringLiteral("readInputDevices")), std::optional(false));

    view.reset();
    // Puts the desktop name read at the start back, after the page is gone.
    qputenv("XDG_CURRENT_DESKTOP", desktop);
}

// A key route that comes after start-up (a portal that answered late) shows on the open General
// page at once: it no longer tells the user to bind the toggle command.
TEST_F(GeneralSettingsViewTest, AKeyRouteThatComesLaterShowsOnTheOpenPage)
{
    struct RoutedKeys : FakeKeyEvents {
        KeyWatch watch = KeyWatch::none;
        KeyWatch keyWatch() override { return watch; }
    };
    auto keys = std::make_shared<RoutedKeys>();
    const TestSupport::ScopedShared<KeyEvents> sharedKeyEvents{keys};
    // The whole window with its real sections, so the General page is built the way the
    // application builds it.
    SettingsView settings(themes, false);
    installSettingsSections(settings, {});
    auto keycap = [&] {
        auto* label = settings.detail()->findChild<QLabel*>(QStringLiteral("dictateKeycap"));
        return label ? label->text() : QString();
    };
    // With no key route, the keycap names the toggle command.
    EXPECT_EQ(keycap(), QStringLiteral("your kiv --toggle shortcut"));

    keys->watch = KeyWatch::whole;
    // Announcing a route change rebuilds the open General page, which now reads the whole-key
    // route.
    RouteChanges::shared().announce();
    EXPECT_EQ(keycap(), QStringLiteral("hold Right Ctrl"));

    settings.select(SettingsSection::vocabulary);
    QWidget* vocabulary = settings.detail();
    RouteChanges::shared().announce();
    EXPECT_EQ(settings.detail(), vocabulary) << "other pages say nothing of the routes";
}

TEST_F(GeneralSettingsViewTest, SwitchingSectionsMidTaskTouchesNothingDestroyed)
{
    SettingsView settings(themes, false);
    // Only the General section gets a page; every other section gets none.
    settings.setDetailFactory([this](SettingsSection s) -> QWidget* {
        if (s != SettingsSection::general)
            return nullptr;
        return new GeneralSettingsView(Theme::theme(ThemeID::kiv), false, {},
            GeneralSettingsServices{&defaults, &themes, &queue, &panes, &fn, false});
    });
    settings.resize(880, 600);
    settings.show();
    QPointer<QWidget> general = settings.detail();
    ASSERT_TRUE(qobject_cast<GeneralSettingsView*>(general.data()));
    // After the pending work runs, the page has queued more, so there is work that could outlive
    // it.
    queue.runPending();
    EXPECT_GT(queue.pendingCount(), 0u);
    // Recording when the section goes away.
    QTest::mouseClick(general->findChild<SettingsPushButton*>("recordButton"), Qt::LeftButton);

    settings.select(SettingsSection::logs);
    // Deletes the page that was scheduled for deletion by the section change.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(general.isNull());
    // The page's queued work left with it.
    EXPECT_EQ(queue.pendingCount(), 0u);
    // The queue, a hotkey notification and a store change all reach things the page used to hear.
    // None of them may touch the deleted page.
    queue.advance(2);
    NotificationCenter::defaultCenter().post(NotificationName::activationHotkeyRegistrationFailed);
    defaults.setBool(QStringLiteral("overlayShowsMode"), false);
    // Keys go where they always went.
    QTest::keyClick(&settings, Qt::Key_K, Qt::AltModifier);
    // The recorder died mid-recording, so the key press records no hotkey.
    EXPECT_EQ(ActivationHotkey::current(), std::nullopt);
}

TEST_F(GeneralSettingsViewTest, TheWindowBuildsGeneralInItsThemeAndAppearance)
{
    // Chosen before the window exists, so its first General page is built in that theme.
    themes.setSelected(ThemeID::forest);
    SettingsView settings(themes, true);
    installSettingsSections(settings, {});
    auto* general = qobject_cast<GeneralSettingsView*>(settings.detail());
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(general->appearancePreview()->card()->theme().id, ThemeID::forest);
    EXPECT_TRUE(general->appearancePreview()->card()->isDark());
    // A theme chosen in the window rebuilds the page in the new colours.
    themes.setSelected(ThemeID::grape);
    general = qobject_cast<GeneralSettingsView*>(settings.detail());
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(general->appearancePreview()->card()->theme().id, ThemeID::grape);
    settings.select(SettingsSection::vocabulary);
    EXPECT_NE(settings.detail(), nullptr);
    // Another section holds a page of another type.
    EXPECT_EQ(qobject_cast<GeneralSettingsView*>(settings.detail()), nullptr);
}

}  // namespace
