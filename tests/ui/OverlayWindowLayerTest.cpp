// The card through a compositor layer instead of a window of its own (Wayland's layer shell).
#include "core/UserDefaults.h"
#include "FakeDesktopAppearance.h"
#include "FakeOverlayLayer.h"
#include "FakeVoiceSession.h"
#include "FakeWindowSurface.h"
#include "ScopedHook.h"
#include "ui/overlay/OverlayView.h"
#include "ui/overlay/OverlayWindow.h"
#include "ui/theme/Appearance.h"
#include "ui/theme/Painting.h"
#include "ui/theme/ThemeManager.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>
#include <optional>

namespace {
using S = VoiceSession::State;

// Fixture for the layer path. Each test builds one window with make(), shows it and reads what
// reached the fake layer. The window is a local of the test, so it is destroyed before these
// members.
class OverlayWindowLayerTest : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<OverlayLayer>> sharedOverlayLayer;

    // Runs before each test. The layer must be installed before make() builds a window, because
    // usesLayer() is already checked straight after construction.
    void SetUp() override
    {
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("d.json")));
        // Written before ThemeManager and Appearance are built from these defaults, so both start
        // with the light appearance.
        defaults->setString(QStringLiteral("appearance"), QStringLiteral("light"));
        themes = std::make_unique<ThemeManager>(*defaults);
        appearance = std::make_unique<Appearance>(*defaults, desktop);
        layer = std::make_shared<FakeOverlayLayer>();
        // From here until the fixture is destroyed, the fake layer is the shared OverlayLayer that
        // windows find.
        sharedOverlayLayer.emplace(layer);
    }

    // Each test calls this once: the surface is replaced on every call and the window keeps a raw
    // pointer to it. With compositing false, the card can only be blended by the layer;
    // WithoutALayerTheCardIsAWindowAsBefore passes true.
    std::unique_ptr<OverlayWindow> make(bool compositing = false)
    {
        surface = std::make_unique<FakeWindowSurface>(compositing);
        auto window = std::make_unique<OverlayWindow>(surface.get(), themes.get(), appearance.get());
        // With animations off, the first frame already shows the card at full opacity.
        // TheFadeReachesTheLayer turns them back on.
        window->setAnimationsEnabled(false);
        window->setCoordinator(&session);
        window->view()->setDefaults(defaults.get());
        return window;
    }
    // cardRect() is in view coordinates. Shifting it by the view's position gives panel
    // coordinates, which are the coordinates of a frame's image and input region.
    QPointF cardCentre(OverlayWindow& window) const
    {
        return window.view()->cardRect().translated(window.view()->pos()).center();
    }
    // The layer is fed on the window's frame clock.
    bool waitForFrames(int count)
    {
        // Caps the wait at 5 s, so a layer that is never fed makes the test fail instead of hang.
        QDeadlineTimer deadline(5000);
        while (layer->frames.size() < count && !deadline.hasExpired())
            QTest::qWait(10);
        return layer->frames.size() >= count;
    }

    // Lets a frame clock of 16 ms tick `ticks` times: a clock of our own with that interval has
    // fired so often (a loaded machine only makes the ticks fewer and later, never more).
    static bool letFrameTicksPass(int ticks)
    {
        QTimer clock;
        clock.setInterval(16);
        int fired = 0;
        QObject::connect(&clock, &QTimer::timeout, [&] { ++fired; });
        clock.start();
        // Fails only if 60 s pass first. At best, 20 ticks take about 320 ms.
        return QTest::qWaitFor([&] { return fired >= ticks; }, 60000);
    }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    FakeDesktopAppearance desktop;
    std::unique_ptr<ThemeManager> themes;
    std::unique_ptr<Appearance> appearance;
    std::unique_ptr<FakeWindowSurface> surface;
    std::shared_ptr<FakeOverlayLayer> layer;
    FakeVoiceSession session;
};

TEST_F(OverlayWindowLayerTest, TheLayerShowsTheCardAtItsPlaceAndTakesClicksOnlyOnIt)
{
    auto window = make();
    // The fake layer reports itself available unless a test clears `available`.
    ASSERT_TRUE(window->usesLayer());
    EXPECT_FALSE(window->drawsOpaque()) << "the compositor blends a layer, with or without an X11 compositor";
    EXPECT_EQ(surface->allWorkspaces, 0) << "no X11 window is made for the card";
    session.setState(S::makeListening());
    window->show();
    ASSERT_TRUE(waitForFrames(1));
    EXPECT_TRUE(window->isShown());
    // The panel is laid out and rendered but kept off screen, so the layer frames are the only
    // place the card appears.
    EXPECT_TRUE(window->panel()->testAttribute(Qt::WA_DontShowOnScreen));

    const FakeOverlayLayer::Frame frame = layer->frames.last();
    EXPECT_EQ(frame.area, window->panel()->geometry()) << "the place the window would have had";
    EXPECT_EQ(frame.screen, QGuiApplication::primaryScreen()->geometry());
    // The image is in device pixels. At a ratio of 2, a 400x200 panel gives an 800x400 image.
    EXPECT_EQ(frame.image.size() / frame.image.devicePixelRatio(), window->panel()->size());
    EXPECT_EQ(frame.input, window->inputRegion());
    EXPECT_FALSE(frame.input.isEmpty());
    // The card is drawn where clicks are taken; the margin around it is clear.
    const QPoint centre = cardCentre(*window).toPoint();
    EXPECT_TRUE(frame.input.contains(centre));
    EXPECT_FALSE(frame.input.contains(QPoint(1, 1)));
    EXPECT_GT(qAlpha(frame.image.pixel(centre * frame.image.devicePixelRatio())), 200);
    EXPECT_EQ(qAlpha(frame.image.pixel(1, 1)), 0);

    window->hideImmediately();
    EXPECT_FALSE(layer->presented);
    // At least one withdrawal, since one may also have been counted before.
    EXPECT_GE(layer->withdrawals, 1);
}

TEST_F(OverlayWindowLayerTest, AChangedCardIsHandedOverAgainAndAnUnchangedOneIsNot)
{
    auto window = make();
    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setTranscription(QStringLiteral("short"));
    window->show();
    ASSERT_TRUE(waitForFrames(1));
    // Lets any frames still caused by showing arrive before the count is taken.
    QTest::qWait(100);  // several frame ticks with nothing new
    const int settled = layer->frames.size();
    const QSize before = layer->frames.last().area.size();
    QTest::qWait(100);
    // A second quiet stretch of the same length must add no frame.
    EXPECT_EQ(layer->frames.size(), settled) << "an unchanged card costs the compositor nothing";

    session.setTranscription(QStringLiteral("A longer text that makes the card taller and wider than before."));
    ASSERT_TRUE(waitForFrames(settled + 1));
    // Lets a frame that follows the resize land, so last() reflects the final size.
    QTest::qWait(50);
    EXPECT_NE(layer->frames.last().area.size(), before);
    EXPECT_EQ(layer->frames.last().area, window->panel()->geometry());
}

TEST_F(OverlayWindowLayerTest, AStillCardIsNeitherDrawnNorBlurredWhileItWaits)
{
    auto window = make();
    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("No field took this text")});
    window->show();
    ASSERT_TRUE(waitForFrames(1));
    // Its fades end; then a card drawn each frame would never go quiet.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const int drawn = window->layerRenders();
        return letFrameTicksPass(20) && window->layerRenders() == drawn;
    }, 60000)) << "the card never stopped being drawn";
    const int renders = window->layerRenders();
    const quint64 blurs = Painting::blurCount();
    // Sixty further ticks must add neither a render nor a blur.
    ASSERT_TRUE(letFrameTicksPass(60));
    EXPECT_EQ(window->layerRenders(), renders) << "a waiting card is not drawn again for every frame";
    EXPECT_EQ(Painting::blurCount(), blurs);

    // Something on it that changes is drawn again, once it is asked for.
    session.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("Another text, a good deal longer than the first")});
    // Only an increase is required, not a count, because the new prompt may take more than one
    // frame to settle.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->layerRenders() > renders; }, 60000));
}

TEST_F(OverlayWindowLayerTest, AListeningCardBlursItsShadowOnceAndOnlyItsRimPerFrame)
{
    auto window = make();
    session.setState(S::makeListening());
    window->show();
    ASSERT_TRUE(waitForFrames(1));
    // Lets the frames caused by showing pass before counting.
    ASSERT_TRUE(letFrameTicksPass(10));
    const int renders = window->layerRenders();
    const quint64 blurs = Painting::blurCount();
    for (int i = 0; i < 20; ++i) {
        // Alternating 0.05 and 0.01 makes every level differ from the one before, so each step
        // should force a render. Each step waits for it.
        session.setAudioLevel(float(i % 2 ? 0.05 : 0.01));
        const int before = window->layerRenders();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->layerRenders() > before; }, 60000));
    }
    const int drawn = window->layerRenders() - renders;
    // Allows at most one blur per render, for the rim. With 20 renders, a shadow blurred again
    // every time would add about 20 more.
    EXPECT_LE(Painting::blurCount() - blurs, quint64(drawn)) << "the level rim moves; the shadow does not";
}

TEST_F(OverlayWindowLayerTest, TheFadeReachesTheLayer)
{
    auto window = make();
    window->setAnimationsEnabled(true);
    session.setState(S::makeListening());
    window->show();
    ASSERT_TRUE(waitForFrames(1));
    const QPoint centre = cardCentre(*window).toPoint();
    // The ratio is read from the first frame and used for the later frames too.
    const qreal ratio = layer->frames.first().image.devicePixelRatio();
    const int first = qAlpha(layer->frames.first().image.pixel(centre * ratio));
    QDeadlineTimer deadline(5000);
    // Polls until the card centre is nearly opaque or 5 s pass.
    while (qAlpha(layer->frames.last().image.pixel(centre * ratio)) < 250 && !deadline.hasExpired())
        QTest::qWait(10);
    EXPECT_LT(first, 250) << "the first frame is still fading in";
    EXPECT_GE(qAlpha(layer->frames.last().image.pixel(centre * ratio)), 250);
}

TEST_F(OverlayWindowLayerTest, ThePointerOverTheLayerReachesTheCardsButtons)
{
    auto window = make();
    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setTranscription(QStringLiteral("text to copy"));
    window->show();
    ASSERT_TRUE(waitForFrames(1));
    auto* dismiss = window->view()->findChild<QWidget*>(QStringLiteral("dismissButton"));
    ASSERT_NE(dismiss, nullptr);
    QSignalSpy dismissed(window->view(), &OverlayView::dismissed);
    // The button centre, mapped into panel coordinates. These are the coordinates the input region
    // uses and the ones click() takes.
    const QPointF onButton = dismiss->mapTo(window->panel(), QPointF(dismiss->rect().center()));
    ASSERT_TRUE(layer->frames.last().input.contains(onButton.toPoint()));
    // A click on the layer must reach the real button: the view signals dismissed once, the window
    // hides and the layer stops presenting.
    layer->click(onButton);
    EXPECT_EQ(dismissed.count(), 1);
    EXPECT_FALSE(window->isShown());
    EXPECT_FALSE(layer->presented);
}

TEST_F(OverlayWindowLayerTest, DraggingTheCardOnTheLayerMovesIt)
{
    auto window = make();
    session.setState(S::makeListening());
    window->show();
    ASSERT_TRUE(waitForFrames(1));
    const QRect home = layer->frames.last().area;
    // A press on the card's own surface (not a button), then the pointer moves in steps, faster
    // than the layer is handed the new places: the card follows the pointer, not further.
    const QPointF grab = cardCentre(*window) + QPointF(home.topLeft());
    emit layer->pointerMoved(grab);
    emit layer->pointerButton(Qt::LeftButton, true, grab);
    // Four steps of (-15, -10) end at (-60, -40), where the button is released.
    for (int step = 1; step <= 4; ++step)
        emit layer->pointerMoved(grab + QPointF(-15, -10) * step);
    emit layer->pointerButton(Qt::LeftButton, false, grab + QPointF(-60, -40));
    EXPECT_TRUE(window->userMoved());
    ASSERT_TRUE(waitForFrames(2));
    QTest::qWait(50);
    // The area moves by exactly the drag offset, and the panel geometry follows it.
    EXPECT_EQ(layer->frames.last().area.topLeft(), home.topLeft() + QPoint(-60, -40));
    EXPECT_EQ(window->panel()->geometry(), layer->frames.last().area);
}

TEST_F(OverlayWindowLayerTest, WithoutALayerTheCardIsAWindowAsBefore)
{
    layer->available = false;
    // Compositing is on, so the card can be a translucent window of its own.
    auto window = make(true);
    EXPECT_FALSE(window->usesLayer());
    session.setState(S::makeListening());
    window->show();
    QTest::qWait(50);
    EXPECT_TRUE(layer->frames.isEmpty());
    EXPECT_FALSE(window->panel()->testAttribute(Qt::WA_DontShowOnScreen));
    // The window path asks the surface once to show on all workspaces; the layer path asks zero
    // times.
    EXPECT_EQ(surface->allWorkspaces, 1);
}

}  // namespace
