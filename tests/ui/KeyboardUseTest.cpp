// Kiv's own buttons work without a mouse: Tab reaches them, Space and Return press them, and the
// one that holds the focus is ringed.
#include "FakeMainQueue.h"
#include "FakeMenuBarDelegate.h"
#include "FakeSoundOutput.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "app/SetupProgress.h"
#include "core/UserDefaults.h"
#include "system/PermissionsService.h"
#include "system/SoundService.h"
#include "text/TranscriptCleaner.h"
#include "ui/menubar/MenuBarWindow.h"
#include "ui/onboarding/OnboardingFooter.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/settings/GeneralSettingsView.h"
#include "ui/settings/SettingsSections.h"
#include "ui/settings/SettingsView.h"
#include "ui/shell/WindowHosts.h"
#include "ui/theme/ThemeManager.h"
#include "ui/theme/BrandMarks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <algorithm>
#include <gtest/gtest.h>
#include <optional>

namespace {

// Runs twenty event-loop passes of at most 5 ms each, so queued layout, focus changes and deferred
// calls can run before the checks; it does not wait on any condition.
void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Presses Tab until the focus comes round again; the object names of what it stopped at, in
// order, starting with the first stop inside `from` (the page).
QStringList tabStops(QWidget& window, QWidget* from = nullptr)
{
    QList<QWidget*> stops;
    // Tab is pressed at most 60 times. The loop stops when nothing has focus or the focus returns
    // to the first stop, so a round longer than 60 stops is cut short.
    for (int i = 0; i < 60; ++i) {
        // When no widget has focus, the key goes to the window itself.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (!now || (!stops.isEmpty() && now == stops.first()))
            break;
        stops << now;
    }
    // Moves the first stop inside `from` to the front. For example, [back, row, primary] with only
    // row in the page becomes [row, primary, back]. With no `from`, or no stop inside it, the
    // order stays as Tab found it.
    const auto start = std::find_if(stops.begin(), stops.end(), [from](QWidget* w) { return from && from->isAncestorOf(w); });
    if (start != stops.end())
        std::rotate(stops.begin(), start, stops.end());
    QStringList names;
    for (QWidget* w : stops)
        names << w->objectName();
    return names;
}

// Key focus and Tab only work in the active window; this returns false if the window does not
// become active in time.
bool activate(QWidget& window)
{
    window.show();
    window.activateWindow();
    return QTest::qWaitForWindowActive(&window);
}

// Paints the widget and its children onto a transparent image of its own size, so two renders
// differ only where the painting changed, such as a focus ring.
QImage rendered(QWidget& widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    widget.render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The view gets pointers to services owned by the fixture. TearDown deletes the window before
// these members go away.
class OnboardingKeys : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<SoundOutput>> sharedSoundOutput;

    void SetUp() override
    {
        TestSupport::resetDefaults();
        sharedSoundOutput.emplace(output);
        // Accessibility starts off, so the permission step keeps its Continue button disabled.
        perms.setAccessibility(false);
        setup.setFinished(true);
    }
    void TearDown() override
    {
        // Waits up to two seconds for thread-pool work started by the view and then lets queued
        // events run, before the fixture's services are destroyed.
        delete window;
        QThreadPool::globalInstance()->waitForDone(2000);
        settle();
    }
    OnboardingView& open(int step)
    {
        OnboardingView::Services services;
        services.perms = &perms;
        services.cleaner = &cleaner;
        services.setup = &setup;
        services.queue = &queue;
        services.sounds = &sounds;
        services.currentMicrophone = [] { return AudioInputInfo::Device{QStringLiteral("Built-in"), 48000, false}; };
        window = new OnboardingHostWindow;
        // Closing must not delete the window, since TearDown deletes it and a second delete would
        // follow.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        auto* view = new OnboardingView(services, Theme::theme(ThemeID::kiv), true, {}, {});
        view->setStep(step);
        window->setContent(view);
        EXPECT_TRUE(activate(*window));
        settle();
        return *view;
    }

    // This fake output is the one installed as the shared SoundOutput in SetUp.
    std::shared_ptr<FakeSoundOutput> output = std::make_shared<FakeSoundOutput>();
    PermissionsService perms;
    TranscriptCleaner cleaner;
    SetupProgress setup;
    FakeMainQueue queue;
    SoundService sounds;
    OnboardingHostWindow* window = nullptr;
};

TEST_F(OnboardingKeys, SoundRowsAreReachedInOrderAndChosenWithSpaceOrReturn)
{
    OnboardingView& view = open(4);
    QStringList stops = tabStops(*window, view.page());
    // The view itself can take a Tab stop, so it is removed before comparing.
    stops.removeAll(view.objectName());
    // Every set, then Back and the primary button, as they are read.
    EXPECT_EQ(stops, (QStringList{"soundRow", "soundRow", "soundRow", "soundRow", "backButton", "primaryButton"}));

    const QList<QAbstractButton*> rows = view.page()->findChildren<QAbstractButton*>(QStringLiteral("soundRow"));
    ASSERT_EQ(rows.size(), 4);
    struct Case {
        int row;
        Qt::Key key;
        const char* stored;
    };
    // Rows are pressed out of order, with Return, Space and keypad Enter, so each press stores a
    // different value under soundTheme.
    for (const Case& c : {Case{2, Qt::Key_Return, "hum"}, Case{1, Qt::Key_Space, "beep"}, Case{3, Qt::Key_Enter, "none"}}) {
        rows[c.row]->setFocus(Qt::TabFocusReason);
        QTest::keyClick(rows[c.row], c.key);
        EXPECT_EQ(UserDefaults::standard().stringForKey(QStringLiteral("soundTheme")), QString::fromLatin1(c.stored));
    }
    // Return on a focused row chooses that row; it does not also move to the next page.
    EXPECT_EQ(view.step(), 4);
}

TEST_F(OnboardingKeys, PermissionButtonsAreReachedAndPressedFromTheKeyboard)
{
    OnboardingView& view = open(1);
    QStringList stops = tabStops(*window, view.page());
    stops.removeAll(view.objectName());
    // The stop list is joined into the failure message, so a missing button shows what was reached
    // instead.
    EXPECT_TRUE(stops.contains(QStringLiteral("grantButton"))) << stops.join(',').toStdString();
    // The page's controls come first; Continue waits for accessibility, so Back ends the round.
    ASSERT_FALSE(view.footer()->primaryButton()->isEnabled());
    EXPECT_EQ(stops.last(), QStringLiteral("backButton"));

    auto* grant = view.page()->findChild<QAbstractButton*>(QStringLiteral("grantButton"));
    ASSERT_NE(grant, nullptr);
    QSignalSpy pressed(grant, &QAbstractButton::clicked);
    grant->setFocus(Qt::TabFocusReason);
    QTest::keyClick(grant, Qt::Key_Space);
    QTest::keyClick(grant, Qt::Key_Return);
    EXPECT_EQ(pressed.count(), 2);
    EXPECT_EQ(view.step(), 1);
}

TEST_F(OnboardingKeys, FocusedButtonsAndRowsAreRinged)
{
    OnboardingView& view = open(4);
    auto* row = view.page()->findChild<QAbstractButton*>(QStringLiteral("soundRow"));
    BrandButton* primary = view.footer()->primaryButton();
    for (QAbstractButton* control : {row, static_cast<QAbstractButton*>(primary)}) {
        // The focus moves to the window first, so the first render shows the control without
        // focus.
        window->setFocus();
        ASSERT_FALSE(control->hasFocus());
        const QImage before = rendered(*control);
        control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(control->hasFocus());
        const QImage ringed = rendered(*control);
        // The ring runs along the edge: the middle of the left side changes.
        const int y = control->height() / 2;
        bool changed = false;
        // Compares the first five pixel columns at mid-height, where a ring along the left edge
        // would be drawn.
        for (int x = 0; x < 5; ++x)
            changed |= before.pixel(x, y) != ringed.pixel(x, y);
        EXPECT_TRUE(changed) << control->objectName().toStdString();
    }
}

TEST(MenuBarKeys, EveryActionIsReachedAndPressedWithReturn)
{
    QTemporaryDir dir;
    // A fresh defaults file in a temporary directory keeps the menu bar apart from the process's
    // standard defaults.
    UserDefaults defaults(dir.filePath(QStringLiteral("d.json")));
    FakeMenuBarDelegate delegate;
    // An error status with a settings remedy is set, so "resolve" is among the expected stops.
    delegate.status = {QStringLiteral("Microphone access off"), MenuBarModel::Status::error,
        MenuBarModel::Remedy{MenuBarModel::Remedy::Kind::kivSettings, {}}};
    MenuBarWindow window(&delegate, defaults);
    ASSERT_TRUE(activate(window));
    const QStringList stops = tabStops(window);
    for (const char* name : {"resolve", "toggleDictation", "openSettingsWindow", "checkForUpdates", "quit"})
        EXPECT_TRUE(stops.contains(QString::fromLatin1(name))) << name << ": " << stops.join(',').toStdString();

    auto* toggle = window.findChild<QAbstractButton*>(QStringLiteral("toggleDictation"));
    ASSERT_NE(toggle, nullptr);
    toggle->setFocus(Qt::TabFocusReason);
    QTest::keyClick(toggle, Qt::Key_Return);
    // The fake delegate counts toggle calls, so one Return press must give exactly one.
    EXPECT_EQ(delegate.toggles, 1);
}

TEST(SettingsKeys, SectionsAndThemesAreChosenFromTheKeyboard)
{
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("d.json")));
    ThemeManager themes(defaults);
    SettingsWindow window(themes, false);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    installSettingsSections(*window.view(), {GeneralSettingsActions{{}, [] {}, {}, QStringLiteral("1"), QStringLiteral("2")}});
    ASSERT_TRUE(activate(window));
    settle();
    const QStringList stops = tabStops(window);
    // At least four sidebar rows and five theme swatches must be reachable by Tab.
    EXPECT_GE(stops.count(QStringLiteral("sidebarRow")), 4) << stops.join(',').toStdString();
    EXPECT_GE(stops.count(QStringLiteral("ThemeSwatch")), 5) << stops.join(',').toStdString();

    // Return on a swatch picks its theme; Return on a sidebar row opens its section.
    // (The page writes the process's own theme choice.)
    ThemeManager& chosen = ThemeManager::shared();
    // The shared theme choice is saved first and restored after the press, since it lives for the
    // whole process and would carry into later tests.
    const ThemeID before = chosen.selected();
    for (QAbstractButton* swatch : window.findChildren<QAbstractButton*>(QStringLiteral("ThemeSwatch"))) {
        // Picks the forest swatch by its themeID property, not by where it sits.
        if (swatch->property("themeID").toString() != ThemeIDs::rawValue(ThemeID::forest))
            continue;
        swatch->setFocus(Qt::TabFocusReason);
        QTest::keyClick(swatch, Qt::Key_Return);
        break;
    }
    EXPECT_EQ(chosen.selected(), ThemeID::forest);
    chosen.setSelected(before);
    for (QAbstractButton* row : window.findChildren<QAbstractButton*>(QStringLiteral("sidebarRow"))) {
        // The sidebar row is matched by its "Logs" text.
        if (row->text() != QLatin1String("Logs"))
            continue;
        row->setFocus(Qt::TabFocusReason);
        QTest::keyClick(row, Qt::Key_Return);
        break;
    }
    EXPECT_EQ(window.view()->shownSection(), SettingsSection::logs);
    window.hide();
}

}  // namespace
