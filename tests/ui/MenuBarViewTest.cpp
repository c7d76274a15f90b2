/*
 * Exercises the menu bar popup: a MenuBarView over a FakeMenuBarDelegate and a UserDefaults file
 * in a temporary folder, with a fake main queue, fake system settings, a recording URL opener and
 * a counting terminate hook all injected by the fixture's make. Many actions are checked in two
 * steps, the click or key press and then queue.runPending(), because the view hands delegate calls
 * to the queue. After changing delegate state, tests call rebuild() and then look up children by
 * object name again. The second namespace covers the free function menuBarWindowPosition and
 * MenuBarWindow, which hosts the view, hides when an action runs, follows theme and appearance
 * sources while open, and cuts itself to a mask when compositing is off.
 */
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "FakeDesktopAppearance.h"
#include "FakeMainQueue.h"
#include "FakeWindowSurface.h"
#include "FakeMenuBarDelegate.h"
#include "FakeSystemSettings.h"
#include "ScopedHook.h"
#include "ui/menubar/MenuBarView.h"
#include "ui/menubar/MenuBarWindow.h"
#include "ui/theme/Appearance.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/ThemeManager.h"

#include <QAbstractButton>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

namespace {
using namespace MenuBarModel;

// Records the pane like its base but returns false, so the view sees a desktop that cannot open
// the requested page and must take its fallback.
class NoPagesSettings : public FakeSystemSettings {
public:
    bool open(SettingsPane pane) override
    {
        // The pane is still appended to this instance's own opened list; only the return value
        // differs from the base.
        FakeSystemSettings::open(pane);
        return false;
    }
};

// Members are built in declaration order, so dir exists before defaults takes a file path inside
// it; every test gets a fresh store and fresh fakes.
class MenuBarViewTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(QStringLiteral("defaults.json"))};
    FakeMenuBarDelegate delegate;
    FakeMainQueue queue;
    FakeSystemSettings settings;
    QList<QUrl> openedUrls;
    int terminated = 0;

    // Passing nullptr for d builds the view with no delegate, which one test relies on; URLs are
    // collected into openedUrls instead of launched, and terminate only counts its calls.
    std::unique_ptr<MenuBarView> make(MenuBarDelegate* d)
    {
        auto view = std::make_unique<MenuBarView>(d, defaults);
        view->setMainQueue(&queue);
        view->setSystemSettings(&settings);
        view->setUrlOpener([this](const QUrl& url) {
            openedUrls.append(url);
            return true;
        });
        view->setTerminate([this] { ++terminated; });
        return view;
    }
    // Returns nullptr when no button has that object name, which tests use to assert that a
    // control is absent.
    static QAbstractButton* button(QWidget& view, const char* name)
    {
        return view.findChild<QAbstractButton*>(QString::fromLatin1(name));
    }
    // An empty string when the label is missing, so a test fails on the comparison instead of
    // dereferencing null.
    static QString statusText(QWidget& view)
    {
        auto* label = view.findChild<QLabel*>(QStringLiteral("statusLabel"));
        return label ? label->text() : QString();
    }
    // Labels come in findChildren order; the tests treat the first one as the hotkey text.
    static QStringList talkKeys(QWidget& view)
    {
        QStringList keys;
        for (auto* badge : view.findChildren<KeyBadge*>())
            keys << badge->label();
        return keys;
    }
};

// A desktop without a notification server: the window says so once and carries the question a
// notification would have asked.
TEST_F(MenuBarViewTest, QuestionsWithoutNotificationsAreAskedInTheWindow)
{
    auto view = make(&delegate);
    // With neither a hint nor a suggestion from the delegate, the notices section is not created
    // at all.
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("noticesSection")), nullptr);

    delegate.notificationHint = true;
    delegate.suggestion = std::pair{QStringLiteral("kiev"), QStringLiteral("Kiv")};
    // Delegate fields are read only when the view builds, so rebuild is needed before the new
    // widgets can be found.
    view->rebuild();
    ASSERT_NE(view->findChild<QWidget*>(QStringLiteral("notificationHint")), nullptr);
    ASSERT_NE(view->findChild<QWidget*>(QStringLiteral("vocabularySuggestion")), nullptr);
    QStringList texts;
    for (auto* label : view->findChild<QWidget*>(QStringLiteral("vocabularySuggestion"))->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Add “Kiv” to your vocabulary?"))) << texts.join('|').toStdString();

    // The spy shows that answering a suggestion does not close the popup, unlike the status
    // remedy.
    QSignalSpy dismissed(view.get(), &MenuBarView::dismissRequested);
    button(*view, "addSuggestion")->click();
    // The click only queues the answer; the delegate receives it when runPending drains the queue.
    EXPECT_TRUE(delegate.answers.isEmpty());  // answered on a later turn
    queue.runPending();
    EXPECT_EQ(delegate.answers, QList<bool>{true});
    EXPECT_EQ(dismissed.count(), 0);  // the window stays for the rest
    view->rebuild();
    // Once the answer is in and the view is rebuilt, the suggestion card is gone.
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("vocabularySuggestion")), nullptr);

    // With the hint dismissed and no suggestion pending, the whole notices section disappears on
    // rebuild.
    button(*view, "dismissNotificationHint")->click();
    queue.runPending();
    view->rebuild();
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("noticesSection")), nullptr);

    // A later suggestion still shows after the hint was dismissed; skipping it answers false,
    // appended after the earlier true.
    delegate.suggestion = std::pair{QStringLiteral("a"), QStringLiteral("b")};
    view->rebuild();
    button(*view, "skipSuggestion")->click();
    queue.runPending();
    EXPECT_EQ(delegate.answers, (QList<bool>{true, false}));
}

// The hint says why the questions are here in words true for the desktop: no notification server
// at all, or one that shows notifications (Kiv's "ready" among them) but none of their buttons.
TEST_F(MenuBarViewTest, TheNotificationHintSaysWhyTheQuestionsAreHere)
{
    // Each case builds a new view after setting the delegate flags, because the hint text is
    // chosen when the view builds.
    struct Case {
        bool serverShowsNoButtons;
        QString text;
    };
    const Case cases[] = {
        {false, QStringLiteral("This desktop shows no notifications, so Kiv asks its questions here.")},
        {true, QStringLiteral("This desktop's notifications show no buttons, so Kiv asks its questions here.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        delegate.notificationHint = true;
        delegate.serverShowsNoButtons = c.serverShowsNoButtons;
        auto view = make(&delegate);
        auto* hint = view->findChild<QWidget*>(QStringLiteral("notificationHint"));
        ASSERT_NE(hint, nullptr);
        QStringList texts;
        for (auto* label : hint->findChildren<QLabel*>())
            texts << label->text();
        EXPECT_TRUE(texts.contains(c.text)) << texts.join('|').toStdString();
    }
}

// A question no notification could carry shows with its own buttons; a single-button one gets
// "Not Now" too.
TEST_F(MenuBarViewTest, AHeldQuestionShowsItsButtonsAndAnswers)
{
    // A two-button question: no skip button is added beside its own answers.
    delegate.question = AppNotifications::Question{AppNotifications::fillerPromptCategory,
        QStringLiteral("Remove filler words?"), QStringLiteral("Kiv keeps “um” and “uh” as you said them."),
        {{AppNotifications::fillerRemoveAction, QStringLiteral("Remove them")},
            {AppNotifications::fillerKeepAction, QStringLiteral("Keep them")}}};
    auto view = make(&delegate);
    ASSERT_NE(view->findChild<QWidget*>(QStringLiteral("heldQuestion")), nullptr);
    EXPECT_EQ(button(*view, "skipQuestion"), nullptr);
    // Answer buttons are named "answer." followed by the action id, and a click queues that id
    // into questionAnswers.
    QAbstractButton* remove = button(*view, "answer.KIV_FILLER_REMOVE");
    ASSERT_NE(remove, nullptr);
    remove->click();
    queue.runPending();
    EXPECT_EQ(delegate.questionAnswers, QStringList{AppNotifications::fillerRemoveAction});
    view->rebuild();
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("heldQuestion")), nullptr);

    // A question with one button gets a skip button too; skipping answers with an empty string,
    // which is why last() is compared to QString().
    delegate.question = AppNotifications::Question{AppNotifications::overlayCustomizationCategory,
        QStringLiteral("Customize your overlay"), QStringLiteral("Sound bars, mode, and context …"),
        {{AppNotifications::overlayOpenSettingsAction, QStringLiteral("Open Settings")}}};
    view->rebuild();
    ASSERT_NE(button(*view, "skipQuestion"), nullptr);
    button(*view, "skipQuestion")->click();
    queue.runPending();
    EXPECT_EQ(delegate.questionAnswers.last(), QString());
}

TEST_F(MenuBarViewTest, StatusWithRemedyIsClickableWithChevronAndHelp)
{
    delegate.status = {QStringLiteral("Model failed to load"), Status::error, Remedy{Remedy::Kind::kivSettings, {}}};
    auto view = make(&delegate);
    QSignalSpy dismissed(view.get(), &MenuBarView::dismissRequested);
    QAbstractButton* resolve = button(*view, "resolve");
    ASSERT_NE(resolve, nullptr);
    EXPECT_EQ(resolve->toolTip(), "Open the settings needed to fix this");
    EXPECT_NE(view->findChild<QWidget*>(QStringLiteral("chevron")), nullptr);
    auto* label = view->findChild<QLabel*>(QStringLiteral("statusLabel"));
    // An error status with a remedy paints its label in the default theme's primary text colour,
    // resolved for dark.
    EXPECT_EQ(label->palette().color(QPalette::WindowText), Theme::theme(ThemeID::kiv).textPrimary.resolve(true));

    // Unlike a suggestion answer, the remedy closes the window at once, before the queue runs.
    QTest::mouseClick(resolve, Qt::LeftButton);
    EXPECT_EQ(dismissed.count(), 1);
    // The settings window opens only on the next turn, after this window has closed, at the
    // page of the speech model.
    EXPECT_TRUE(delegate.settingsSections.isEmpty());
    queue.runPending();
    EXPECT_EQ(delegate.settingsSections, QList<SettingsSection>{SettingsSection::transcription});
    EXPECT_EQ(delegate.settingsOpened, 0) << "not the page last chosen";
}

// Every text is drawn in the theme's primary or secondary colour of the window's appearance,
// also the labels that sit inside buttons (menu rows, the remedy row, the notice).
TEST_F(MenuBarViewTest, EveryTextPaintsInTheThemeColoursOfItsAppearance)
{
    // A microphone remedy plus an available analyzer add the remedy row and the language notice,
    // so labels inside buttons are among those checked.
    delegate.status = {QStringLiteral("Microphone access off"), Status::error, Remedy{Remedy::Kind::microphone, {}}};
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        auto view = make(&delegate);
        view->setPlatformAnalyzerAvailable(true);
        view->setTheme(Theme::theme(ThemeID::ocean), dark);
        const Theme& theme = Theme::theme(ThemeID::ocean);
        const QList<QColor> allowed{theme.textPrimary.resolve(dark), theme.textSecondary.resolve(dark)};
        const QList<QLabel*> labels = view->findChildren<QLabel*>();
        // Keeps the colour loop from passing trivially if the view built only a few labels.
        ASSERT_GT(labels.size(), 10);
        for (QLabel* label : labels) {
            // Reads the role each label actually paints with, not a fixed WindowText.
            const QColor painted = label->palette().color(label->foregroundRole());
            EXPECT_TRUE(allowed.contains(painted)) << label->text().toStdString() << " " << painted.name().toStdString();
        }
    }
}

TEST_F(MenuBarViewTest, StatusWithoutRemedyIsPlainAndSecondary)
{
    // A warning with no remedy: no resolve button, no chevron, and the label in secondary colour.
    delegate.status = {QStringLiteral("Preparing model…"), Status::warning, std::nullopt};
    auto view = make(&delegate);
    EXPECT_EQ(button(*view, "resolve"), nullptr);
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("chevron")), nullptr);
    EXPECT_EQ(statusText(*view), "Preparing model…");
    auto* label = view->findChild<QLabel*>(QStringLiteral("statusLabel"));
    EXPECT_EQ(label->palette().color(QPalette::WindowText), Theme::theme(ThemeID::kiv).textSecondary.resolve(true));
}

TEST_F(MenuBarViewTest, RemediesOpenDesktopPagesAndFallBackToSettings)
{
    delegate.status = {QStringLiteral("Microphone access off"), Status::error, Remedy{Remedy::Kind::microphone, {}}};
    auto view = make(&delegate);
    // The microphone remedy acts without the queue: it asks the delegate and opens the desktop
    // pane in the same click.
    QTest::mouseClick(button(*view, "resolve"), Qt::LeftButton);
    EXPECT_EQ(delegate.microphoneRequests, 1);
    EXPECT_EQ(settings.opened, QList<SettingsPane>{SettingsPane::microphone});

    delegate.status = {QStringLiteral("Accessibility access off"), Status::error, Remedy{Remedy::Kind::accessibility, {}}};
    view->rebuild();
    QTest::mouseClick(button(*view, "resolve"), Qt::LeftButton);
    EXPECT_EQ(delegate.accessibilityPrompts, 1);
    EXPECT_EQ(settings.opened.last(), SettingsPane::accessibility);
    // The desktop page opened, so nothing falls back to the app's own settings.
    queue.runPending();
    EXPECT_EQ(delegate.settingsOpened, 0);

    // A desktop without that page sends the user to Kiv's settings.
    NoPagesSettings none;
    // Swapping the settings object takes effect on the next click with no rebuild.
    view->setSystemSettings(&none);
    QTest::mouseClick(button(*view, "resolve"), Qt::LeftButton);
    queue.runPending();
    EXPECT_EQ(delegate.settingsOpened, 1);

    // A system-settings remedy carrying a URL goes straight to the URL opener during the click.
    delegate.status = {QStringLiteral("Check sound"), Status::warning, Remedy{Remedy::Kind::systemSettings, "settings://sound"}};
    view->rebuild();
    QTest::mouseClick(button(*view, "resolve"), Qt::LeftButton);
    EXPECT_EQ(openedUrls, QList<QUrl>{QUrl("settings://sound")});
    // A remedy URL string that the view does not open leaves openedUrls at one entry and falls
    // back to the app settings, raising the count to 2.
    delegate.status.remedy->url = QStringLiteral("no url here");
    view->rebuild();
    QTest::mouseClick(button(*view, "resolve"), Qt::LeftButton);
    queue.runPending();
    EXPECT_EQ(openedUrls.size(), 1);
    EXPECT_EQ(delegate.settingsOpened, 2);
}

TEST_F(MenuBarViewTest, WithoutDelegateShowsUnavailableAndActionsOnlyClose)
{
    // With no delegate the status reads "Status unavailable", the version shows dashes, and no
    // update button exists.
    auto view = make(nullptr);
    QSignalSpy dismissed(view.get(), &MenuBarView::dismissRequested);
    EXPECT_EQ(statusText(*view), "Status unavailable");
    EXPECT_EQ(button(*view, "resolve"), nullptr);
    EXPECT_EQ(button(*view, "toggleDictation")->text(), "Start Listening");
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("version"))->text(), "Version — (—)");
    // No application, no updater to offer.
    EXPECT_EQ(button(*view, "checkForUpdates"), nullptr);
    QTest::mouseClick(button(*view, "toggleDictation"), Qt::LeftButton);
    queue.runPending();
    // Even without a delegate, an action still closes the window once the queue runs.
    EXPECT_EQ(dismissed.count(), 1);
}

TEST_F(MenuBarViewTest, FollowsDelegateHotkeyAndPermissionChanges)
{
    auto view = make(&delegate);
    // The default fake hotkey shows as "hold Right Ctrl", followed by the shift and esc badges.
    EXPECT_EQ(talkKeys(*view), (QStringList{"hold Right Ctrl", "shift", "esc"}));
    EXPECT_EQ(button(*view, "toggleDictation")->text(), "Start Listening");
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("version"))->text(), "Version 0.1.0 (7)");

    delegate.hotkey = QStringLiteral("Ctrl+Alt+K");
    delegate.dictating = true;
    // Emitting changed refreshes the view on its own; no rebuild call is made here.
    emit delegate.changed();
    EXPECT_EQ(talkKeys(*view).first(), "Ctrl+Alt+K");
    EXPECT_EQ(button(*view, "toggleDictation")->text(), "Stop & Insert");
    QTest::mouseClick(button(*view, "toggleDictation"), Qt::LeftButton);
    // The toggle reaches the delegate during the click, without running the queue.
    EXPECT_EQ(delegate.toggles, 1);

    // Once the hotkey is cleared, the first badge goes back to the default text.
    delegate.hotkey.reset();
    delegate.status = {QStringLiteral("Microphone access off"), Status::error, Remedy{Remedy::Kind::microphone, {}}};
    // The default notification center is process-wide; the permissions notice rebuilds the view
    // and raises permissionsRevision from 0 to 1.
    NotificationCenter::defaultCenter().post(NotificationName::permissionsDidChange);
    EXPECT_EQ(view->permissionsRevision(), 1);
    EXPECT_EQ(statusText(*view), "Microphone access off");
    EXPECT_EQ(talkKeys(*view).first(), "hold Right Ctrl");
    // Other notifications do not rebuild.
    NotificationCenter::defaultCenter().post(NotificationName::activationHotkeyDidChange);
    EXPECT_EQ(view->permissionsRevision(), 1);
}

TEST_F(MenuBarViewTest, UpdateCheckRunsOnlyWhenUpdaterCan)
{
    auto view = make(&delegate);
    // While updaterCanCheck is false, the queued step does nothing; once it is true, the check
    // still waits for the queue.
    delegate.updaterCanCheck = false;
    QTest::mouseClick(button(*view, "checkForUpdates"), Qt::LeftButton);
    queue.runPending();
    EXPECT_EQ(delegate.updateChecks, 0);
    delegate.updaterCanCheck = true;
    QTest::mouseClick(button(*view, "checkForUpdates"), Qt::LeftButton);
    EXPECT_EQ(delegate.updateChecks, 0);
    queue.runPending();
    EXPECT_EQ(delegate.updateChecks, 1);
}

TEST_F(MenuBarViewTest, LanguageNoticeShowsOnceWithAnalyzer)
{
    auto view = make(&delegate);
    EXPECT_EQ(button(*view, "languageNotice"), nullptr);
    // Reporting the analyzer as available adds the notice with no explicit rebuild.
    view->setPlatformAnalyzerAvailable(true);
    ASSERT_NE(button(*view, "languageNotice"), nullptr);
    QTest::mouseClick(button(*view, "languageNotice"), Qt::LeftButton);
    // The seen flag is written during the click, before the queue runs, so any later view over the
    // same defaults skips the notice.
    EXPECT_EQ(defaults.boolValue(languageNoticeSeenKey), true);
    queue.runPending();
    EXPECT_EQ(delegate.settingsOpened, 1);
    view->rebuild();
    EXPECT_EQ(button(*view, "languageNotice"), nullptr);
    // A later window over the same store does not show it again.
    auto again = make(&delegate);
    again->setPlatformAnalyzerAvailable(true);
    EXPECT_EQ(button(*again, "languageNotice"), nullptr);
}

TEST_F(MenuBarViewTest, KeyboardShortcutsOpenSettingsAndQuit)
{
    auto view = make(&delegate);
    QTest::keyClick(view.get(), Qt::Key_Comma, Qt::ControlModifier);
    queue.runPending();
    EXPECT_EQ(delegate.settingsOpened, 1);
    // A plain Q does nothing; only Ctrl+Q terminates, and the quit button terminates during the
    // click.
    QTest::keyClick(view.get(), Qt::Key_Q);
    EXPECT_EQ(terminated, 0);
    QTest::keyClick(view.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(terminated, 1);
    QTest::mouseClick(button(*view, "quit"), Qt::LeftButton);
    EXPECT_EQ(terminated, 2);
    // The view's width is the content width plus padding on both sides.
    EXPECT_EQ(view->width(), MenuBarView::contentWidth + 2 * MenuBarView::padding);
}
}  // namespace

namespace {
TEST(MenuBarWindowPosition, UnderIconOverBottomPanelsOrAtPointerAlwaysOnScreen)
{
    // Worked through the rows: half the 308 px width is 154, so x is the anchor's centre minus 154
    // (icon 1000 + 12 = 1012), clamped to 0..1612. The right-edge icon gives 1908 − 154 = 1754,
    // which clamps to 1612; the left-edge icon gives −142, which clamps to 0. The window sits 4 px
    // below the anchor (24 + 4 = 28). It flips above when it would run off the bottom: 1056 − 4 −
    // 400 = 652, and for the pointer 1000 − 4 − 400 = 596. An empty icon rect makes the pointer
    // the anchor.
    const QRect screen(0, 0, 1920, 1080);
    const QSize window(308, 400);
    struct Row {
        const char* name;
        QRect icon;
        QPoint pointer;
        QPoint expected;
    };
    const QList<Row> rows{
        {"top panel", QRect(1000, 0, 24, 24), {}, QPoint(1012 - 154, 28)},
        {"bottom panel", QRect(1000, 1056, 24, 24), {}, QPoint(1012 - 154, 1056 - 4 - 400)},
        {"icon at the right edge", QRect(1896, 0, 24, 24), {}, QPoint(1920 - 308, 28)},
        {"icon at the left edge", QRect(0, 0, 24, 24), {}, QPoint(0, 28)},
        {"no icon geometry", QRect(), QPoint(600, 300), QPoint(600 - 154, 304)},
        {"pointer near the bottom", QRect(), QPoint(600, 1000), QPoint(600 - 154, 1000 - 4 - 400)},
    };
    for (const Row& row : rows)
        EXPECT_EQ(menuBarWindowPosition(row.icon, row.pointer, window, screen), row.expected) << row.name;
    // A window taller than the screen starts at its top.
    EXPECT_EQ(menuBarWindowPosition(QRect(), QPoint(10, 10), QSize(308, 2000), screen).y(), 0);
}

TEST(MenuBarWindow, ClosesWhenAnActionRuns)
{
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
    FakeMenuBarDelegate delegate;
    // No fake queue is set on this window's view, yet the click below both reaches the delegate
    // and hides the window at once.
    MenuBarWindow window(&delegate, defaults);
    window.popUp(QRect(100, 0, 24, 24));
    EXPECT_TRUE(window.isVisible());
    auto* toggle = window.findChild<QAbstractButton*>(QStringLiteral("toggleDictation"));
    ASSERT_NE(toggle, nullptr);
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(delegate.toggles, 1);
}

TEST(MenuBarWindow, WearsTheSelectedThemeInTheCurrentAppearanceWhileOpen)
{
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
    // "auto" makes the appearance follow the desktop scheme; the fake desktop starts light, as the
    // isDark check below shows.
    defaults.setString(QStringLiteral("appearance"), QStringLiteral("auto"));
    FakeDesktopAppearance desktop;
    Appearance appearance(defaults, desktop);
    ThemeManager themes(defaults);
    themes.setSelected(ThemeID::forest);
    FakeMenuBarDelegate delegate;
    MenuBarWindow window(&delegate, defaults);
    // The sources are set before popUp so the first build already wears the selected theme.
    window.setThemeSources(themes, appearance);
    window.popUp(QRect());
    EXPECT_EQ(window.view()->theme().id, ThemeID::forest);
    EXPECT_FALSE(window.view()->isDark());

    // Changes while the window is open show at once.
    desktop.setColorScheme(DesktopAppearance::ColorScheme::dark);
    EXPECT_TRUE(window.view()->isDark());
    themes.setSelected(ThemeID::grape);
    EXPECT_EQ(window.view()->theme().id, ThemeID::grape);
    auto* label = window.findChild<QLabel*>(QStringLiteral("statusLabel"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), Theme::theme(ThemeID::grape).textSecondary.resolve(true));
}

TEST(MenuBarWindow, WithoutCompositingIsCutToItsRoundedShape)
{
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
    FakeMenuBarDelegate delegate;
    for (const bool compositing : {true, false}) {
        SCOPED_TRACE(compositing ? "compositing" : "no compositing");
        // The window is created while this surface is in scope, so its compositing flag decides
        // how the window draws.
        const TestSupport::ScopedShared<WindowSurface> surface{std::make_shared<FakeWindowSurface>(compositing)};
        MenuBarWindow window(&delegate, defaults);
        window.popUp(QRect());
        EXPECT_EQ(window.drawsOpaque(), !compositing);
        EXPECT_EQ(window.testAttribute(Qt::WA_TranslucentBackground), compositing);
        if (compositing) {
            // With compositing the background is translucent and no mask is set.
            EXPECT_TRUE(window.mask().isEmpty());
            continue;
        }
        const QRegion mask = window.mask();
        // Without compositing the mask drops the corner pixels but keeps the edge midpoints and
        // the centre, so the window shows a rounded shape.
        EXPECT_FALSE(mask.contains(QPoint(0, 0)));
        EXPECT_FALSE(mask.contains(QPoint(window.width() - 1, window.height() - 1)));
        EXPECT_TRUE(mask.contains(QPoint(window.width() / 2, 0)));
        EXPECT_TRUE(mask.contains(QPoint(0, window.height() / 2)));
        EXPECT_TRUE(mask.contains(window.rect().center()));
    }
}
}  // namespace
