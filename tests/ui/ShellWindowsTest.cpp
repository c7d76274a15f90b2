/*
 * Tests the shell's windows. Pure functions are checked first: onboardingFrame clamps and moves
 * the guide's frame, and steadyOnboardingHeight picks one height for a screen. Then the guide and
 * warm-up windows' sizing, fixed width and Escape handling are checked, followed by DesktopShell's
 * creation, reuse and close reporting for the settings and onboarding windows and an application
 * quit with any mix of windows open. Tests that need onboarding content swap
 * OnboardingContent::shared().onboarding for a factory returning a plain label and restore the
 * saved copy at the end, since that object outlives each test.
 */
#include "FakeDesktopAppearance.h"
#include "FakeVoiceSession.h"
#include "FakeWindowSurface.h"
#include "TestSupport.h"
#include "app/AppDelegate.h"
#include "core/UserDefaults.h"
#include "FakeMainQueue.h"
#include "system/PermissionsService.h"
#include "text/TranscriptCleaner.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/settings/GeneralSettingsView.h"
#include "ui/settings/HotkeyRecorderView.h"
#include "ui/settings/LogsSection.h"
#include "ui/settings/TranscriptionSection.h"
#include "ui/settings/VocabularySection.h"
#include "ui/settings/SettingsView.h"
#include "ui/shell/DesktopShell.h"
#include "ui/shell/WindowHosts.h"
#include "ui/overlay/OverlayWindow.h"
#include "ui/theme/Appearance.h"
#include "ui/theme/ThemeManager.h"

#include <QScreen>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QPointer>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace {

TEST(AppMenuBarDelegate, TheBuildNumberIsTheBuildsOwn)
{
    // Never the dash of a missing value: a build always has a positive number.
    const QString build = AppMenuBarDelegate::buildNumber();
    // The pattern needs a non-zero first digit and digits only, so "0", "07", "-" and an empty
    // string all fail.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-9]*$")).match(build).hasMatch()) << build.toStdString();
}

TEST(OnboardingFrame, ClampsTheContentHeightAndKeepsTheTopEdge)
{
    const QRect current(100, 50, 540, 560);
    struct Case {
        int requested;
        std::optional<int> height;
    };
    const Case cases[] = {
        {300, 460},          // below the floor
        {2000, 860},         // above the ceiling
        {700, 700},
        {561, std::nullopt},  // within a point: nothing moves
        {559, std::nullopt},
        {562, 562},
    };
    for (const Case& c : cases) {
        const std::optional<QRect> frame = onboardingFrame(current, c.requested);
        // A request within one of the current 560 returns nullopt, so 559 and 561 leave the frame
        // alone while 562 resizes it.
        ASSERT_EQ(frame.has_value(), c.height.has_value()) << c.requested;
        if (!frame)
            continue;
        // Clamped heights, for example 300 raised to 460 and 2000 lowered to 860, are applied with
        // left, top and width unchanged.
        EXPECT_EQ(frame->height(), *c.height) << c.requested;
        EXPECT_EQ(frame->top(), current.top());
        EXPECT_EQ(frame->left(), current.left());
        EXPECT_EQ(frame->width(), current.width());
    }
}

// A page taller than the room left below the window moves it up, never above the free area, and
// the window is never taller than that area: the page scrolls above the footer instead.
TEST(OnboardingFrame, ATallerPageStaysWholeOnScreen)
{
    // QRect bottoms are inclusive: the free area ends at 30 + 738 - 1 = 767.
    const QRect available(0, 30, 1280, 738);  // a 768-high screen under a 30-high panel
    struct Case {
        QRect current;
        int requested;
        int top;
    };
    const Case cases[] = {
        {{370, 169, 540, 461}, 594, 169},  // fits where it is: the top stays
        {{370, 169, 540, 461}, 700, 68},   // would end at 868: moved up to end at the bottom
        {{370, 40, 540, 461}, 860, 30},    // taller than the free area: as tall as the area, at its top
        {{370, 169, 540, 700}, 700, 68},   // grown by its content already, off the bottom: moved up
    };
    for (const Case& c : cases) {
        const std::optional<QRect> frame = onboardingFrame(c.current, c.requested, available);
        ASSERT_TRUE(frame.has_value()) << c.requested;
        // A 700-high page at top 169 would end at 868, so its top becomes 767 - 700 + 1 = 68; an
        // 860-high request is cut to 738 and sits at the area's top, 30.
        EXPECT_EQ(frame->top(), c.top) << c.requested;
        EXPECT_EQ(frame->height(), std::min(c.requested, available.height()));
        EXPECT_LE(frame->bottom(), available.bottom());
        EXPECT_EQ(frame->left(), c.current.left());
    }
}

// Where the desktop places the guide once and Kiv cannot move it, one height serves every page:
// the tallest page's where the screen has room beside the desktop's bars, less on a small screen.
TEST(OnboardingFrame, TheSteadyHeightFitsTheScreenBesideTheDesktopsBars)
{
    // An invalid area gets 720, the same as screens with room, and the 800x480 screen gets 460,
    // the floor seen in the clamp cases.
    const std::pair<QSize, int> cases[] = {
        {{1920, 1080}, 720}, {{1280, 800}, 720}, {{1366, 768}, 704}, {{1024, 600}, 536}, {{800, 480}, 460}, {{}, 720},
    };
    for (const auto& [screen, height] : cases) {
        // A default QSize is invalid, so the last case passes a null QRect.
        const QRect available = screen.isValid() ? QRect(QPoint(), screen) : QRect();
        EXPECT_EQ(steadyOnboardingHeight(available), height) << screen.width() << "x" << screen.height();
    }
}

TEST(OnboardingHostWindow, EscapeClosesItAsTheUserWouldAndFinishingDoesNot)
{
    int userCloses = 0;
    auto* window = new OnboardingHostWindow;
    window->userClosed = [&] { ++userCloses; };
    window->show();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // An Escape key press counts as a user close and runs userClosed; closeQuietly hides the
    // window without running it.
    QApplication::sendEvent(window, &escape);
    EXPECT_EQ(userCloses, 1);

    auto* finished = new OnboardingHostWindow;
    finished->userClosed = [&] { ++userCloses; };
    finished->show();
    finished->closeQuietly();
    EXPECT_EQ(userCloses, 1);
    EXPECT_FALSE(finished->isVisible());
}

TEST(OnboardingHostWindow, FirstHeightIsTakenAtOnce)
{
    OnboardingHostWindow window;
    EXPECT_EQ(window.size(), QSize(OnboardingHostWindow::contentWidth, OnboardingHostWindow::initialHeight));
    // The first request is applied at once and marks the window sized; 300 lies below the floor,
    // so the height becomes minimumHeight and the width stays contentWidth.
    window.requestHeight(300);
    EXPECT_TRUE(window.isSized());
    EXPECT_EQ(window.height(), OnboardingHostWindow::minimumHeight);
    EXPECT_EQ(window.width(), OnboardingHostWindow::contentWidth);
}

TEST(OnboardingHostWindow, TheWelcomePageFitsTheWindowItsContentAsksFor)
{
    TestSupport::resetDefaults();
    PermissionsService perms;
    perms.setAccessibility(true);
    TranscriptCleaner cleaner;
    FakeMainQueue queue;
    QObject setup;
    setup.setProperty("isFinished", true);
    OnboardingView::Services services;
    services.perms = &perms;
    services.cleaner = &cleaner;
    services.setup = &setup;
    services.queue = &queue;
    services.currentMicrophone = [] { return std::optional<AudioInputInfo::Device>(); };
    // As the shell hosts the flow: the window takes each height the content asks for.
    auto* window = new OnboardingHostWindow;
    // The height callback may run after the window is gone; the QPointer is null then and the
    // request is skipped.
    QPointer<OnboardingHostWindow> guard = window;
    window->setContent(makeOnboardingContent({},
        [guard](double height) {
            if (guard)
                guard->requestHeight(int(std::lround(height)));
        },
        {}, services));
    window->show();
    // Repeated event passes let the content lay out and report its heights to the window.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    ASSERT_TRUE(window->isSized());
    auto* flow = qobject_cast<OnboardingView*>(window->content());
    ASSERT_NE(flow, nullptr);
    // The window must be at least the flow's natural height, or maximumHeight when the flow is
    // taller.
    EXPECT_GE(window->height(), std::min(flow->naturalHeight(), OnboardingHostWindow::maximumHeight));
    for (const char* name : {"welcomeTitle", "welcomeBody"}) {
        auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_NE(label, nullptr) << name;
        // Every wrapped line is laid out, and the label lies inside the window.
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << name;
        // The label's rectangle, mapped into window coordinates, must lie wholly inside the
        // window.
        const QRect inWindow(label->mapTo(window, QPoint(0, 0)), label->size());
        EXPECT_TRUE(window->rect().contains(inWindow)) << name;
    }
    window->closeQuietly();
    QCoreApplication::processEvents();
}

TEST(OnboardingHostWindow, EscapeDismissesTheCardAboveTheGuideBeforeItClosesTheGuide)
{
    int userCloses = 0;
    bool cardUp = true;
    int cardEscapes = 0;
    auto* window = new OnboardingHostWindow;
    window->userClosed = [&] { ++userCloses; };
    // The window asks cardTakesEscape first on each Escape; while it returns true the Escape is
    // used up and userClosed does not run.
    window->cardTakesEscape = [&] {
        ++cardEscapes;
        const bool wasUp = cardUp;
        cardUp = false;
        return wasUp;
    };
    window->show();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(window, &escape);
    EXPECT_EQ(cardEscapes, 1);
    EXPECT_EQ(userCloses, 0);
    EXPECT_TRUE(window->isVisible());
    // The card is gone: the next Escape is the guide's own.
    QApplication::sendEvent(window, &escape);
    EXPECT_EQ(cardEscapes, 2);
    EXPECT_EQ(userCloses, 1);
}

// Tiling compositors float a window whose width cannot change (its minimum is its maximum) at its
// own size instead of stretching it over a tile; the settings window's fixed size does the same.
TEST(HostWindows, TheirWidthIsFixedSoTilingCompositorsFloatThem)
{
    OnboardingHostWindow guide;
    WarmUpWindow warmUp;
    for (QWidget* window : {static_cast<QWidget*>(&guide), static_cast<QWidget*>(&warmUp)}) {
        EXPECT_EQ(window->minimumWidth(), 540) << window->objectName().toStdString();
        EXPECT_EQ(window->maximumWidth(), 540) << window->objectName().toStdString();
        // Only the width is pinned: a maximum height above 860 leaves room for the tallest page.
        EXPECT_GT(window->maximumHeight(), 860) << "the height still follows the page";
    }
    guide.requestHeight(700);
    // requestHeight changes only the height; the width stays at the pinned 540.
    EXPECT_EQ(guide.size(), QSize(540, 700));
}

TEST(WarmUpWindow, StaysFiveHundredFortyWide)
{
    WarmUpWindow window;
    EXPECT_EQ(window.size(), QSize(540, 420));
    // The warm-up window starts at 540x420 and a request for 380 changes only its height.
    window.requestHeight(380);
    EXPECT_EQ(window.size(), QSize(540, 380));
}

struct DesktopShellTest : ::testing::Test {
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(QStringLiteral("d.json"))};
    // shell is built from defaults, which reads its path from dir, so these three members must
    // keep this order.
    DesktopShell shell{defaults};
};

TEST_F(DesktopShellTest, SettingsWindowIsMadeOnceAndReportsEachClose)
{
    int closes = 0;
    // Each close runs the callback given to the show that opened the window.
    shell.showSettingsWindow([&] { ++closes; });
    ASSERT_TRUE(shell.settingsWindowIsOpen());
    QList<SettingsWindow*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* settings = qobject_cast<SettingsWindow*>(widget))
            windows << settings;
    ASSERT_EQ(windows.size(), 1);
    EXPECT_EQ(windows.first()->size(), QSize(880, 600));
    windows.first()->close();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(shell.settingsWindowIsOpen());
    // With nothing open, raiseOpenWindow has no window to raise and returns false.
    EXPECT_FALSE(shell.raiseOpenWindow());

    shell.showSettingsWindow([&] { ++closes; });
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        count += qobject_cast<SettingsWindow*>(widget) ? 1 : 0;
    // A second show after a close still leaves one SettingsWindow among the top-level widgets, so
    // the first window is reused and no second one is made.
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(shell.raiseOpenWindow());
}

// The window the running application opens, not one put together here: each pane has its
// controls, and the General pane's guide button reaches the application.
TEST_F(DesktopShellTest, TheSettingsWindowOffersEveryPaneWithItsControls)
{
    OnboardingContent saved = OnboardingContent::shared();
    OnboardingContent::shared().onboarding = [](std::function<void()>, std::function<void(int)>, bool) {
        return new QLabel(QStringLiteral("steps"));
    };
    AppDelegate::Environment environment;
    environment.defaults = &defaults;
    environment.shell = &shell;
    AppDelegate app(environment);
    // attach links the shell to the application, which is what lets the General pane's replay
    // button open the guide.
    shell.attach(app);
    shell.showSettingsWindow([] {});
    SettingsWindow* window = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* settings = qobject_cast<SettingsWindow*>(widget))
            window = settings;
    ASSERT_NE(window, nullptr);
    SettingsView* view = window->view();

    struct Pane {
        SettingsSection section;
        const char* type;
        QStringList controls;
    };
    // Each pane names the class its detail page must inherit and the object names of the controls
    // it must hold; Vocabulary and Logs are checked by class only.
    const Pane panes[] = {
        {SettingsSection::general, "GeneralSettingsView",
            {QStringLiteral("version"), QStringLiteral("launchAtLogin"), QStringLiteral("themeSwatches"),
                QStringLiteral("appearance"), QStringLiteral("overlayEnabled"), QStringLiteral("loadingAnimation"),
                QStringLiteral("fnUsageSymbol"), QStringLiteral("replayOnboarding")}},
        {SettingsSection::transcription, "TranscriptionSection",
            {QStringLiteral("microphoneName"), QStringLiteral("modelRow_tiny"), QStringLiteral("modelRow_base"),
                QStringLiteral("modelRow_small"), QStringLiteral("soundTheme"), QStringLiteral("soundPreview"),
                QStringLiteral("cleanupToggle"), QStringLiteral("defaultMode"), QStringLiteral("cleanupStatus")}},
        {SettingsSection::vocabulary, "VocabularySection", {}},
        {SettingsSection::logs, "LogsSection", {}},
    };
    for (const Pane& pane : panes) {
        view->select(pane.section);
        QWidget* detail = view->detail();
        ASSERT_NE(detail, nullptr) << pane.type;
        // inherits compares meta-object class names, so each type string must be the exact class
        // name.
        EXPECT_TRUE(detail->inherits(pane.type)) << pane.type << " got " << detail->metaObject()->className();
        for (const QString& name : pane.controls)
            EXPECT_NE(detail->findChild<QWidget*>(name), nullptr) << pane.type << " lacks " << name.toStdString();
    }
    view->select(SettingsSection::general);
    auto* general = qobject_cast<GeneralSettingsView*>(view->detail());
    ASSERT_NE(general, nullptr);
    EXPECT_NE(general->findChild<HotkeyRecorderView*>(), nullptr);
    auto* version = general->findChild<QLabel*>(QStringLiteral("version"));
    ASSERT_NE(version, nullptr);
    // The version label must show versionText built from the application's version string and
    // build number.
    EXPECT_EQ(version->text(), GeneralSettingsView::versionText(AppMenuBarDelegate::versionString(), AppMenuBarDelegate::buildNumber()));
    // No Dock here: the row is not offered.
    EXPECT_EQ(general->findChild<QWidget*>(QStringLiteral("showInDock")), nullptr);

    auto* replay = general->findChild<QAbstractButton*>(QStringLiteral("replayOnboarding"));
    ASSERT_NE(replay, nullptr);
    EXPECT_FALSE(shell.hasOnboardingWindow());
    // The click must reach the shell and open the onboarding window.
    replay->click();
    EXPECT_TRUE(shell.hasOnboardingWindow());
    shell.closeOnboardingWindow();
    window->close();
    OnboardingContent::shared() = saved;
}

TEST_F(DesktopShellTest, OnboardingWindowTellsApartFinishingAndClosing)
{
    int finishes = 0;
    int closes = 0;
    std::function<void()> finish;
    OnboardingContent saved = OnboardingContent::shared();
    OnboardingContent::shared().onboarding = [&](std::function<void()> onFinish, std::function<void(int)> onHeight, bool) {
        finish = onFinish;
        // The content asks for 2000, more than the guide allows, so the window should end at
        // maximumHeight or the screen's free height, whichever is smaller.
        onHeight(2000);
        return new QLabel(QStringLiteral("steps"));
    };
    shell.showOnboardingWindow([&] { ++finishes; }, [&] { ++closes; });
    ASSERT_TRUE(shell.hasOnboardingWindow());
    ASSERT_TRUE(finish);
    QWidget* window = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<OnboardingHostWindow*>(widget) && widget->isVisible())
            window = widget;
    ASSERT_NE(window, nullptr);
    // As tall as it may be, and no taller than the screen.
    EXPECT_EQ(window->height(), std::min(OnboardingHostWindow::maximumHeight, window->screen()->availableGeometry().height()));
    EXPECT_TRUE(shell.raiseOpenWindow());

    // Finishing runs the finish callback; the closeOnboardingWindow that follows then must not
    // count as a user close.
    finish();
    EXPECT_EQ(finishes, 1);
    shell.closeOnboardingWindow();
    EXPECT_EQ(closes, 0);
    EXPECT_FALSE(shell.hasOnboardingWindow());

    shell.showOnboardingWindow([&] { ++finishes; }, [&] { ++closes; });
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<OnboardingHostWindow*>(widget) && widget->isVisible())
            widget->close();
    EXPECT_EQ(closes, 1);
    OnboardingContent::shared() = saved;
}

// A quit closes every window first, and a window that refuses its close calls the quit off (Qt's
// rule): whichever of Kiv's windows are up, each takes its close, the quit goes on and nothing of
// Kiv stays on screen.
TEST_F(DesktopShellTest, AQuitGoesOnWhateverWindowsAreUp)
{
    OnboardingContent saved = OnboardingContent::shared();
    OnboardingContent::shared().onboarding = [](std::function<void()>, std::function<void(int)>, bool) {
        return new QLabel(QStringLiteral("steps"));
    };
    FakeDesktopAppearance desktop;
    ThemeManager themes(defaults);
    Appearance appearance(defaults, desktop);
    FakeWindowSurface surface(true);
    FakeVoiceSession session;
    OverlayWindow card(&surface, &themes, &appearance);
    // The card is an OverlayWindow on a fake surface, driven by a fake session put into the
    // listening state before any case shows it.
    card.setAnimationsEnabled(false);
    card.setCoordinator(&session);
    session.setState(VoiceSession::State::makeListening());

    const struct {
        const char* state;
        bool settings, guide, card;
    } cases[] = {
        {"Settings", true, false, false},
        {"the card", false, false, true},
        {"Settings and the card", true, false, true},
        {"the guide and the card", false, true, true},
        {"the guide, Settings and the card", true, true, true},
    };
    const auto open = [&](const auto& c) {
        if (c.settings)
            shell.showSettingsWindow([] {});
        if (c.guide)
            shell.showOnboardingWindow([] {}, [] {});
        if (c.card)
            card.show();
    };
    // Collects the visible windows of interest: any SettingsWindow, any OnboardingHostWindow and
    // the card's panel.
    const auto windowsUp = [&card] {
        QWidgetList up;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isVisible()
                && (qobject_cast<SettingsWindow*>(widget) || qobject_cast<OnboardingHostWindow*>(widget)
                    || widget == card.panel()))
                up << widget;
        return up;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        open(c);
        const QWidgetList up = windowsUp();
        ASSERT_EQ(up.size(), int(c.settings) + int(c.guide) + int(c.card));
        // Each window must accept a direct close before the quit half of the case.
        for (QWidget* window : up)
            EXPECT_TRUE(window->close()) << window->metaObject()->className();

        open(c);
        QEvent quit(QEvent::Quit);
        // Sending Quit to the application runs Qt's quit handling, which closes the top-level
        // windows; the event must stay accepted and no window of interest may stay visible.
        QCoreApplication::sendEvent(qApp, &quit);
        EXPECT_TRUE(quit.isAccepted()) << "the quit was called off";
        EXPECT_EQ(windowsUp(), QWidgetList());
    }
    OnboardingContent::shared() = saved;
}

TEST(KivStatusIcon, IsDrawnAtTheTraySizes)
{
    const QIcon icon = kivStatusIcon(true);
    ASSERT_FALSE(icon.isNull());
    for (int size : {16, 22, 32, 64}) {
        // At each size the icon must render that wide.
        const QImage image = icon.pixmap(size, size).toImage();
        ASSERT_EQ(image.width(), size);
        // Something is drawn, and the corners stay clear for the tray's background.
        int opaque = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                opaque += qAlpha(image.pixel(x, y)) > 128 ? 1 : 0;
        // More than a third of the pixels must be opaque, for example above 85 of 256 at 16
        // pixels, while the top-left pixel stays below half alpha.
        EXPECT_GT(opaque, size * size / 3) << size;
        EXPECT_LT(qAlpha(image.pixel(0, 0)), 128) << size;
    }
}

}  // namespace
