#include "FakeMainQueue.h"
#include "ui/onboarding/ComposeFlowDemo.h"

#include <QCoreApplication>
#include <QEnterEvent>
#include <QImage>
#include <gtest/gtest.h>

namespace {

using Frame = ComposeFlowDemo::Frame;

TEST(ComposeFlowRulesTest, OneCycleOfFramesAndTheirLengths)
{
    struct Case {
        double seconds;
        Frame frame;
        double remaining;
    };
    const Case cases[] = {
        {0, {0, true}, 1.1},
        {1.09, {0, true}, 0.01},
        {1.0999999, {1, true}, 1.1},  // within a millisecond of the boundary counts as on it
        {1.1, {1, true}, 1.1},
        {2.2, {2, true}, 1.1},
        {3.35, {3, true}, 1.05},
        {4.4, {-1, false}, 0.7},
        {5.0, {-1, false}, 0.1},
        {5.1, {0, true}, 1.1},
        {5.1 * 7 + 2.5, {2, true}, 0.8},
        {-3, {0, true}, 1.1},  // a clock read before the start counts as the start
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ComposeFlowDemo::frameAt(c.seconds), c.frame) << c.seconds;
        EXPECT_NEAR(ComposeFlowDemo::untilNextFrame(c.seconds), c.remaining, 1e-9) << c.seconds;
    }
    EXPECT_DOUBLE_EQ(ComposeFlowDemo::cycleSeconds, 5.1);
    EXPECT_DOUBLE_EQ(ComposeFlowDemo::transitionSeconds({0, true}), 0.3);
    EXPECT_DOUBLE_EQ(ComposeFlowDemo::transitionSeconds({-1, false}), 0.3);
    EXPECT_DOUBLE_EQ(ComposeFlowDemo::transitionSeconds({2, true}), 0.35);
    const auto& modes = ComposeFlowDemo::modes();
    EXPECT_EQ(modes[0].label, QStringLiteral("Plain"));
    EXPECT_EQ(modes[3].icon, QStringLiteral("sparkles"));
}

TEST(ComposeFlowRulesTest, RowSharesTheSpareWidthBetweenSevenGaps)
{
    const QSizeF key(76, 22);
    const QSizeF shift(36, 17);
    for (const double width : {0.0, 450.0, 600.0}) {
        const auto g = ComposeFlowDemo::geometry(width, key, shift, 13);
        const double fixed = 76 + 4 * 60 + 3 * 36;
        const double gap = std::max(4.0, (width - fixed) / 7);
        EXPECT_DOUBLE_EQ(g.keyCap.left(), 0);
        EXPECT_NEAR(g.tiles[0].left() - g.keyCap.right(), gap, 1e-9) << width;
        for (int i = 1; i < 4; ++i) {
            EXPECT_NEAR(g.shiftCaps[i - 1].left() - g.tiles[i - 1].right(), gap, 1e-9);
            EXPECT_NEAR(g.tiles[i].left() - g.shiftCaps[i - 1].right(), gap, 1e-9);
            // The caps sit in the middle of the tiles' height.
            EXPECT_DOUBLE_EQ(g.shiftCaps[i - 1].center().y(), 30);
        }
        EXPECT_DOUBLE_EQ(g.keyCap.center().y(), 30);
        EXPECT_EQ(g.tiles[2].size(), QSizeF(60, 60));
        if (width > fixed + 28) {
            EXPECT_NEAR(g.tiles[3].right(), width, 1e-9);
        }
        EXPECT_DOUBLE_EQ(g.labels[1].top(), 65);
        EXPECT_DOUBLE_EQ(g.height, 78);
    }
}

// It plays one loop each time it is shown or the pointer comes over it, then rests with nothing lit:
// a page read for long costs no frames. Nothing runs while it rests or is hidden.
TEST(ComposeFlowDemoTest, PlaysOneLoopWhenLookedAtThenRests)
{
    FakeMainQueue queue;
    const Theme theme = Theme::theme(ThemeID::kiv);
    ComposeFlowDemo demo(theme, false, queue, true);
    demo.resize(demo.sizeHint());
    EXPECT_EQ(demo.frame(), (Frame{-1, false}));
    queue.advance(3);
    EXPECT_FALSE(demo.isRunning());
    EXPECT_EQ(queue.pendingCount(), 0u);

    demo.show();
    EXPECT_EQ(demo.frame(), (Frame{0, true}));
    // The key cap is drawn pressed, in the accent colour.
    auto keyPixel = [&demo] {
        const QImage image = demo.grab().toImage();
        return image.pixelColor(QPoint(ComposeFlowDemo::growthMargin + 6, ComposeFlowDemo::growthMargin + 30) * image.devicePixelRatio());
    };
    const QColor accent = theme.accent.resolve(false);
    EXPECT_EQ(keyPixel().rgb(), accent.rgb());

    queue.advance(1.1);
    EXPECT_EQ(demo.frame(), (Frame{1, true}));
    queue.advance(1.1);
    EXPECT_EQ(demo.frame(), (Frame{2, true}));
    queue.advance(1.1);
    EXPECT_EQ(demo.frame(), (Frame{3, true}));
    queue.advance(1.1);
    EXPECT_EQ(demo.frame(), (Frame{-1, false}));
    EXPECT_NE(keyPixel().rgb(), accent.rgb());
    EXPECT_EQ(queue.pendingCount(), 1u);
    // The loop over, it rests on its last frame: nothing waits on the queue.
    queue.advance(0.7);
    EXPECT_EQ(demo.frame(), (Frame{-1, false}));
    EXPECT_FALSE(demo.isRunning());
    EXPECT_EQ(queue.pendingCount(), 0u);
    queue.advance(60);
    EXPECT_EQ(demo.frame(), (Frame{-1, false}));
    EXPECT_NE(keyPixel().rgb(), accent.rgb()) << "drawn at rest";

    // The pointer comes over it: one loop again, from the start.
    auto enter = [&demo] {
        QEnterEvent event(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
        QCoreApplication::sendEvent(&demo, &event);
    };
    enter();
    EXPECT_TRUE(demo.isRunning());
    EXPECT_EQ(demo.frame(), (Frame{0, true}));
    queue.advance(1.5);
    EXPECT_EQ(demo.frame(), (Frame{1, true}));
    enter();  // during a play: it goes on as it was
    EXPECT_EQ(demo.frame(), (Frame{1, true}));
    EXPECT_EQ(queue.pendingCount(), 1u);
    demo.hide();
    EXPECT_FALSE(demo.isRunning());
    EXPECT_EQ(queue.pendingCount(), 0u);
    queue.advance(20);
    EXPECT_EQ(demo.frame(), (Frame{1, true}));

    // Shown again: from the start, on the clock of this showing, for one loop.
    demo.show();
    EXPECT_EQ(demo.frame(), (Frame{0, true}));
    queue.advance(1.0);
    EXPECT_EQ(demo.frame(), (Frame{0, true}));
    queue.advance(0.1);
    EXPECT_EQ(demo.frame(), (Frame{1, true}));
    queue.advance(ComposeFlowDemo::cycleSeconds);
    EXPECT_EQ(demo.frame(), (Frame{-1, false}));
    EXPECT_FALSE(demo.isRunning());
}

}  // namespace
