/*
 * Tests the card's timed effects and the learned-vocabulary popover's placement. The effects
 * covered are a clock-driven tween, the waveform rings' fade, the symbol swap and the learned-word
 * chip's entrance. Each reads ReferenceClock, which the fixture points at its own `now` field, so
 * a test moves time by assigning `now` and reads every value at exact instants. CardEffectsTest
 * supplies only that clock. CardChipTest adds a full OverlayView over a fake session and a
 * temporary defaults file, and flushes deferred deletions before it looks for the rebuilt chip.
 */
#include "core/ReferenceClock.h"
#include "core/UserDefaults.h"
#include "FakeVoiceSession.h"
#include "ScopedHook.h"
#include "text/CleanerLoadStates.h"
#include "ui/overlay/LearnedVocabPopover.h"
#include "ui/overlay/OverlayPieces.h"
#include "ui/overlay/OverlayView.h"
#include "ui/theme/LoaderViews.h"
#include "ui/theme/LoadingAnimation.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>
#include <functional>

namespace {
using S = VoiceSession::State;

// Every effect reads the reference clock; the tests move it by hand.
class CardEffectsTest : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedHook<std::function<double()>>> clock;

    // The lambda reads `now` on every call, so an assignment to `now` later in a test moves every
    // effect at once, with no real waiting and no timers.
    void SetUp() override { clock.emplace(&ReferenceClock::setNowForTesting, [this] { return now; }); }
    // Every effect a test starts before touching `now` begins at 1000, so the tables below give
    // times as 1000 + dt.
    double now = 1000;
};

TEST_F(CardEffectsTest, TweenEasesBetweenItsEndsAndHoldsOutsideTheSpan)
{
    // The cases read these as: 0.2 up to time 10, then an eased rise to 1.0 reached at 10.5. The
    // middle values fit a cubic ease in and out. At 10.125, a quarter through, the factor is
    // 4·0.25³ = 0.0625. At 10.375 it is 1 − 0.0625.
    const LoaderRules::ClockTween tween{0.2, 1.0, 10, 0.5};
    const struct {
        double t;
        double value;
        bool running;
    } cases[] = {{9, 0.2, true}, {10, 0.2, true}, {10.125, 0.2 + 0.8 * 0.0625, true}, {10.25, 0.6, true},
        {10.375, 1 - 0.8 * 0.0625, true}, {10.5, 1.0, false}, {20, 1.0, false}};
    // Running holds from before the start up to the end and turns false exactly at 10.5. The value
    // itself is held at either end outside the span.
    for (const auto& c : cases) {
        EXPECT_NEAR(tween.valueAt(c.t), c.value, 1e-9) << c.t;
        EXPECT_EQ(tween.isRunningAt(c.t), c.running) << c.t;
    }
    // A zero-length tween gives its end value at any time and never counts as running.
    const LoaderRules::ClockTween instant{0, 1, 10, 0};
    EXPECT_EQ(instant.valueAt(5), 1);
    EXPECT_FALSE(instant.isRunningAt(5));
}

TEST_F(CardEffectsTest, RingsFadeInAndOutOverAQuarterSecond)
{
    // The last argument is true in the reduced-motion test below and false here, so the rings and
    // symbols animate.
    WaveformView view(Theme::theme(ThemeID::kiv), false, QStringLiteral("mic.fill"), 40, false);
    view.show();
    EXPECT_EQ(view.ringsOpacity(), 0);
    // Switching on at 1000 starts a fade from the current opacity 0 and starts frames.
    view.setState(true, 0.05f);
    EXPECT_TRUE(view.isTicking());
    const struct {
        double dt;
        double opacity;
    } fadeIn[] = {{0, 0}, {0.0625, 0.0625}, {0.125, 0.5}, {0.25, 1}, {1, 1}};
    // The fade lasts 0.25 s on the same cubic curve. At dt 0.0625 it is a quarter through, giving
    // 0.0625, and at 0.125 it is half way, giving 0.5.
    for (const auto& c : fadeIn) {
        now = 1000 + c.dt;
        EXPECT_NEAR(view.ringsOpacity(), c.opacity, 1e-9) << c.dt;
    }
    // A new level alone neither restarts nor stops the fade; past its end the frames stop.
    view.setState(true, 0.08f);
    EXPECT_EQ(view.ringsOpacity(), 1);
    EXPECT_FALSE(view.isTicking());

    now = 2000;
    // Switching off at 2000 starts a fade back down from 1, so half way (2000.125) reads 0.5.
    view.setState(false, 0.08f);
    EXPECT_TRUE(view.isTicking());
    now = 2000.125;
    EXPECT_NEAR(view.ringsOpacity(), 0.5, 1e-9);
    // Turned back on half way: it rises from where it is, without a jump.
    view.setState(true, 0.08f);
    EXPECT_NEAR(view.ringsOpacity(), 0.5, 1e-9);
    // The rise starts at 2000.125 from 0.5 and takes a full 0.25 s. At 2000.25 it is half way, 0.5
    // + 0.5·0.5 = 0.75, and it ends at 2000.375.
    now = 2000.25;
    EXPECT_NEAR(view.ringsOpacity(), 0.75, 1e-9);
    now = 2000.375;
    EXPECT_EQ(view.ringsOpacity(), 1);
}

TEST_F(CardEffectsTest, ReducedMotionSwitchesRingsAndSymbolsAtOnce)
{
    // Reduced motion is on: every effect below lands at its end value the moment it is asked for.
    WaveformView view(Theme::theme(ThemeID::kiv), false, QStringLiteral("mic.fill"), 40, true);
    view.show();
    view.setState(true, 0.05f);
    EXPECT_EQ(view.ringsOpacity(), 1);
    view.setIconName(QStringLiteral("envelope.fill"));
    // The new symbol is fully shown and the old one fully gone without any time passing.
    EXPECT_EQ(view.swap().newOpacity, 1);
    EXPECT_EQ(view.swap().oldOpacity, 0);
    view.setState(false, 0.05f);
    EXPECT_EQ(view.ringsOpacity(), 0);
    // With nothing to animate, switching off leaves the view with no frames running.
    EXPECT_FALSE(view.isTicking());
}

TEST_F(CardEffectsTest, NewSymbolReplacesTheOldOneOutThenIn)
{
    WaveformView view(Theme::theme(ThemeID::kiv), false, QStringLiteral("mic.fill"), 40, false);
    view.show();
    // At rest only the current symbol is drawn, at full opacity and scale.
    EXPECT_EQ(view.swap().newOpacity, 1);
    EXPECT_EQ(view.swap().newScale, 1);
    view.setIconName(QStringLiteral("mic.fill"));
    EXPECT_FALSE(view.isTicking()) << "the same symbol is no change";

    // The swap starts at 1000 and remembers the symbol it replaces.
    view.setIconName(QStringLiteral("envelope.fill"));
    EXPECT_EQ(view.iconName(), QStringLiteral("envelope.fill"));
    EXPECT_EQ(view.previousIconName(), QStringLiteral("mic.fill"));
    EXPECT_TRUE(view.isTicking());
    const struct {
        double dt;
        double oldOpacity, oldScale, newOpacity, newScale;
    } cases[] = {
        {0, 1, 1, 0, 0.6},
        {0.075, 0.5, 0.8, 0, 0.6},
        {0.15, 0, 0.6, 0, 0.6},
        {0.225, 0, 0.6, 0.5, 0.8},
        {0.3, 0, 0.6, 1, 1},
    };
    // The swap has two halves of 0.15 s each. First the old symbol goes from opacity 1, scale 1 to
    // 0, 0.6. Then the new one goes from 0, 0.6 to 1, 1. At 0.075 s the old one is half way,
    // opacity 0.5 and scale 0.6 + 0.4·0.5 = 0.8. At 0.225 s the new one is at the same point.
    for (const auto& c : cases) {
        now = 1000 + c.dt;
        const auto sw = view.swap();
        EXPECT_NEAR(sw.oldOpacity, c.oldOpacity, 1e-9) << c.dt;
        EXPECT_NEAR(sw.oldScale, c.oldScale, 1e-9) << c.dt;
        EXPECT_NEAR(sw.newOpacity, c.newOpacity, 1e-9) << c.dt;
        EXPECT_NEAR(sw.newScale, c.newScale, 1e-9) << c.dt;
    }
}

TEST_F(CardEffectsTest, RebuiltViewCarriesTheSwapOnOrStartsOne)
{
    const Theme theme = Theme::theme(ThemeID::kiv);
    WaveformView first(theme, false, QStringLiteral("mic.fill"), 40, false);
    first.show();
    first.setIconName(QStringLiteral("envelope.fill"));
    // At 1000.225 the swap that began at 1000 is half way into its second half.
    now = 1000.225;
    // Same symbol: the swap in progress goes on where it was.
    WaveformView same(theme, false, QStringLiteral("envelope.fill"), 40, false);
    // The second argument is the visibility flag: true here, false for the view out of sight
    // below.
    same.continueFrom(first, true);
    // The carried swap keeps the first view's start time, so it reads the same 0.5 the first view
    // would.
    EXPECT_NEAR(same.swap().newOpacity, 0.5, 1e-9);
    EXPECT_EQ(same.previousIconName(), QStringLiteral("mic.fill"));
    // Another symbol: a fresh swap from the one shown.
    WaveformView other(theme, false, QStringLiteral("note.text"), 40, false);
    other.continueFrom(first, true);
    EXPECT_EQ(other.iconName(), QStringLiteral("note.text"));
    EXPECT_EQ(other.previousIconName(), QStringLiteral("envelope.fill"));
    // The fresh swap starts at the current time, so the replaced symbol is still fully shown.
    EXPECT_EQ(other.swap().oldOpacity, 1);
    EXPECT_EQ(other.swap().newOpacity, 0);
    // A view out of sight passes the new symbol on without a swap.
    WaveformView hidden(theme, false, QStringLiteral("checklist"), 40, false);
    hidden.continueFrom(first, false);
    EXPECT_EQ(hidden.swap().newOpacity, 1);
    EXPECT_EQ(hidden.swap().oldOpacity, 0);
    // This view was never shown, so a later symbol change also snaps in with no swap and no
    // frames.
    hidden.setIconName(QStringLiteral("mic.fill"));
    EXPECT_EQ(hidden.swap().newOpacity, 1);
    EXPECT_FALSE(hidden.isTicking());
}

// Reports the rephrase load state as ready on every call; the overlay in CardChipTest is given
// this object.
class ReadyModel : public CleanerLoadStates {
public:
    LoadState rephraseLoadState() const override { return LoadState::ready; }
};

// Builds a real overlay card over a fake session, so the chip tests drive it only through session
// changes.
class CardChipTest : public CardEffectsTest {
protected:
    void SetUp() override
    {
        CardEffectsTest::SetUp();
        // The store lives in the temporary directory, so each test starts with no stored settings
        // and writes nothing outside it.
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("d.json")));
        view = std::make_unique<OverlayView>(&session);
        view->setDefaults(defaults.get());
        view->setLoadStates(&loadStates);
        // Set explicitly so the entrance animates unless a test turns reduced motion on.
        view->setReduceMotion(false);
        view->show();
    }
    void TearDown() override
    {
        // The view is destroyed first, while the session, defaults and load states it holds
        // pointers to still exist.
        view.reset();
        CardEffectsTest::TearDown();
    }
    // Gives the first chip that is visible and still has a parent, so a chip from a replaced card
    // is skipped.
    LearnedChip* chip() const
    {
        for (auto* c : view->findChildren<LearnedChip*>())
            if (!c->isHidden() && c->parent())
                return c;
        return nullptr;
    }
    // Runs the pending deferred deletions, so widgets replaced by a card rebuild are really gone
    // before the lookups.
    void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    FakeVoiceSession session;
    ReadyModel loadStates;
    std::unique_ptr<OverlayView> view;
};

TEST_F(CardChipTest, LearnedChipRisesOnceWhenTheWordChanges)
{
    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setLastLearnedWord(QStringLiteral("Kubernetes"));
    settle();
    ASSERT_NE(chip(), nullptr);
    // The word arrives at 1000, so the entrance starts then at 0.
    EXPECT_EQ(chip()->enterProgress(), 0);
    now = 1000.15;
    EXPECT_NEAR(chip()->enterProgress(), 0.5, 1e-9);
    // Another change of the card builds a new chip, which keeps the same entrance.
    session.setTranscription(QStringLiteral("more text"));
    settle();
    ASSERT_NE(chip(), nullptr);
    // The chip is a new object, but it keeps the first chip's start time, so it reads 0.5 rather
    // than starting over.
    EXPECT_NEAR(chip()->enterProgress(), 0.5, 1e-9);
    now = 1000.3;
    EXPECT_EQ(chip()->enterProgress(), 1);

    // Only a different word restarts the entrance, here from 1005.
    now = 1005;
    session.setLastLearnedWord(QStringLiteral("Postgres"));
    settle();
    ASSERT_NE(chip(), nullptr);
    EXPECT_EQ(chip()->enterProgress(), 0);
    now = 1005.3;
    EXPECT_EQ(chip()->enterProgress(), 1);
}

TEST_F(CardChipTest, CardComingUpWithTheWordShowsTheChipInPlace)
{
    view->hide();
    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setLastLearnedWord(QStringLiteral("Kubernetes"));
    view->show();
    settle();
    ASSERT_NE(chip(), nullptr);
    // The view was hidden when the word arrived, so the chip comes up complete rather than rising.
    EXPECT_EQ(chip()->enterProgress(), 1);
}

TEST_F(CardChipTest, ReducedMotionShowsTheChipInPlace)
{
    view->setReduceMotion(true);
    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setLastLearnedWord(QStringLiteral("Kubernetes"));
    settle();
    ASSERT_NE(chip(), nullptr);
    EXPECT_EQ(chip()->enterProgress(), 1);
    // Nothing is animated, so no frames run for the chip.
    EXPECT_FALSE(chip()->isTicking());
}

TEST_F(CardChipTest, CardSwapsTheModeSymbolWhenTheTagChanges)
{
    // Only the indicator is left on, so the card shows the waveform view whose symbol is checked.
    defaults->setBool(QStringLiteral("overlayShowsIndicator"), true);
    defaults->setBool(QStringLiteral("overlayShowsMode"), false);
    defaults->setBool(QStringLiteral("overlayShowsContext"), false);
    session.setState(S::makeCompleted(QStringLiteral("t")));
    settle();
    auto* wave = view->findChild<WaveformView*>();
    ASSERT_NE(wave, nullptr);
    const QString before = wave->iconName();
    session.setModeTag(QStringLiteral("Email"));
    settle();
    wave = view->findChild<WaveformView*>();
    ASSERT_NE(wave, nullptr);
    EXPECT_EQ(wave->iconName(), QStringLiteral("envelope.fill"));
    EXPECT_EQ(wave->previousIconName(), before);
    // The tag change starts a swap at 1000, so the old symbol is still fully shown and 0.3 s later
    // the new one is complete.
    EXPECT_EQ(wave->swap().oldOpacity, 1);
    now = 1000.3;
    EXPECT_EQ(wave->swap().newOpacity, 1);
}

TEST(PopoverArrow, PointsAtTheAnchorAndStaysClearOfTheCorners)
{
    // Reading the cases, the tip follows the anchor but is held 19 from either edge, so 5 and −50
    // give 19 and 295 and 900 give 281 (300 − 19). The base corners sit 9 to each side, 8 above
    // the bottom.
    const QSizeF size(300, 108);
    const struct {
        double anchorX;
        double tipX;
    } cases[] = {{150, 150}, {40, 40}, {19, 19}, {5, 19}, {-50, 19}, {281, 281}, {295, 281}, {900, 281}};
    for (const auto& c : cases) {
        const QPolygonF arrow = LearnedVocabPopover::arrowShape(size, c.anchorX);
        ASSERT_EQ(arrow.size(), 3);
        EXPECT_EQ(arrow[1], QPointF(c.tipX, 108)) << c.anchorX;
        EXPECT_EQ(arrow[0], QPointF(c.tipX - 9, 100)) << c.anchorX;
        EXPECT_EQ(arrow[2], QPointF(c.tipX + 9, 100)) << c.anchorX;
    }
    // At width 20 the two 19-point margins overlap, and the tip goes to the middle, 10.
    EXPECT_EQ(LearnedVocabPopover::arrowShape(QSizeF(20, 30), 3)[1], QPointF(10, 30));
}

TEST_F(CardEffectsTest, PopoverSitsAboveItsAnchorInsideTheScreen)
{
    LearnedVocabPopover popover(Theme::theme(ThemeID::kiv), false, nullptr);
    const QRect screen(0, 0, 800, 600);
    const struct {
        QPoint anchor;
        int left;
        double arrowX;
    } cases[] = {{{400, 300}, 250, 150}, {{60, 300}, 0, 60}, {{790, 300}, 500, 290}};
    // The popover is 300 wide and centred on the anchor, then kept inside the 800-wide screen.
    // Anchor 60 would give −90 and is held at 0. Anchor 790 would give 640 and is held at 500.
    // arrowX is the anchor's offset from the left edge: 150, 60 and 290.
    for (const auto& c : cases) {
        popover.pointAt(c.anchor, screen);
        EXPECT_EQ(popover.x(), c.left) << c.anchor.x();
        // The popover's bottom edge is exactly at the anchor's height, so it sits above it.
        EXPECT_EQ(popover.y() + popover.height(), c.anchor.y()) << c.anchor.x();
        EXPECT_EQ(popover.arrowX(), c.arrowX) << c.anchor.x();
    }
    // The body leaves the arrow its own strip at the bottom.
    int lowest = 0;
    // Only direct children are counted; the lowest one's bottom must stop where the arrow's strip
    // begins.
    for (const QWidget* w : popover.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        lowest = std::max(lowest, w->geometry().bottom() + 1);
    EXPECT_EQ(lowest, popover.height() - LearnedVocabPopover::arrowHeight);
}

}  // namespace
