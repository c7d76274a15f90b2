/*
 * Runs OverlayPresenter against a real OverlayWindow through OverlayWindowPanel. Fakes stand in
 * for the surface, the dictation control and the main queue, and the queue's advance() moves time
 * by hand. Members are built in declaration order: the window comes before the panel that wraps
 * it, and the panel before the presenter that receives it. The constructor then routes Escape in
 * the window to the presenter.
 */
#include "FakeDesktopAppearance.h"
#include "FakeDictationControl.h"
#include "FakeMainQueue.h"
#include "FakeWindowSurface.h"
#include "app/OverlayPresenter.h"
#include "core/UserDefaults.h"
#include "ui/overlay/OverlayView.h"
#include "ui/overlay/OverlayWindow.h"
#include "ui/overlay/OverlayWindowPanel.h"
#include "ui/theme/Appearance.h"
#include "ui/theme/ThemeManager.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

using S = VoiceSession::State;

// The presenter's timers and Escape order driving the real panel.
struct OverlayWindowPanelTest : ::testing::Test {
    OverlayWindowPanelTest()
    {
        defaults.setString(QStringLiteral("appearance"), QStringLiteral("light"));
        window.setAnimationsEnabled(false);
        window.setCoordinator(&control.fake);
        window.view()->setDefaults(&defaults);
        // Runs in the constructor body, after every member, the presenter included, has been
        // built.
        window.onEscape = [this] { presenter.dismissOverlayViaEscape(); };
    }

    QTemporaryDir dir;
    // Uses dir, which is declared first and so already exists.
    UserDefaults defaults{dir.filePath(QStringLiteral("d.json"))};
    FakeDesktopAppearance desktop;
    ThemeManager themes{defaults};
    Appearance appearance{defaults, desktop};
    FakeWindowSurface surface{true};
    OverlayWindow window{&surface, &themes, &appearance};
    OverlayWindowPanel panel{window};
    FakeMainQueue queue;
    FakeDictationControl control;
    OverlayPresenter presenter{control, &panel, defaults, queue};
};

TEST_F(OverlayWindowPanelTest, EscapeInTheCardCancelsTheDictationAndHidesIt)
{
    control.fake.setState(S::makeListening());
    presenter.showOverlay();
    ASSERT_TRUE(window.isShown());
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Sent to the view, where the card receives keys.
    QCoreApplication::sendEvent(window.view(), &press);
    EXPECT_EQ(control.fake.cancelReasons, QStringList{QStringLiteral("escape")});
    EXPECT_FALSE(window.isShown());
}

TEST_F(OverlayWindowPanelTest, IdleCardGoesAwayAtTheSixSecondCheck)
{
    control.fake.setTranscription(QStringLiteral("x"));
    control.fake.setState(S::makeCompleted(QStringLiteral("x")));
    presenter.showOverlay();
    // The first check finds a completed text and keeps the card shown.
    queue.advance(6.0);
    EXPECT_TRUE(window.isShown());  // a completed text is busy
    control.fake.setState(S::makeIdle());
    // The next check, six seconds later, finds the session idle and cancels with "idle-timeout".
    queue.advance(6.0);
    EXPECT_FALSE(window.isShown());
    EXPECT_EQ(control.fake.cancelReasons, QStringList{QStringLiteral("idle-timeout")});
}

}  // namespace
