/*
 * Checks that FnKeyService turns changes of the fn modifier flag into holdStart, holdEnd,
 * quickRelease and singleTap gestures on the clock of FakeMainQueue. Each test moves the clock
 * with advance, changes the flags through FakeKeyEvents and then runs the queued work, because the
 * service acts only on a later queue turn. Gestures are recorded with the clock time at which
 * onGesture fires. Later tests unregister, destroy or replace the service while a hold or a tap
 * confirmation is still open.
 */
#include "system/FnKeyService.h"

#include "FakeKeyEvents.h"
#include "FakeMainQueue.h"
#include "vocabulary/KeyCodes.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using Gesture = FnKeyService::Gesture;
constexpr quint64 fn = ModifierFlag::function;
constexpr quint64 shift = ModifierFlag::shift;

struct Step {
    double at;
    quint64 flags;
};
struct Reported {
    Gesture gesture;
    double at;
    // Defaulted equality compares times exactly; the table test uses EXPECT_NEAR instead, the
    // other tests compare whole vectors with this operator.
    friend bool operator==(const Reported&, const Reported&) = default;
};

// Lets GoogleTest print a Reported in failure messages, e.g. holdEnd@1; the array is indexed by
// the enum's integer value, so it assumes the gestures run holdStart, holdEnd, quickRelease,
// singleTap from zero.
void PrintTo(const Reported& r, std::ostream* os)
{
    static const char* names[] = {"holdStart", "holdEnd", "quickRelease", "singleTap"};
    *os << names[static_cast<int>(r.gesture)] << "@" << r.at;
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    double until;
    std::vector<Reported> expected;
};

class FnKeyServiceTest : public ::testing::Test {
protected:
    FakeKeyEvents keys;
    FakeMainQueue queue;
    std::vector<Reported> reported;

    std::unique_ptr<FnKeyService> makeService()
    {
        auto service = std::make_unique<FnKeyService>(keys, queue);
        // Stamps each gesture with the clock time at delivery, which the expected times compare
        // against.
        service->onGesture = [this](Gesture g) { reported.push_back({g, queue.now()}); };
        service->registerMonitor();
        return service;
    }
    // Moves the clock to the absolute time at, changes the flags, then runs the queued transition
    // so its gesture is stamped at that time.
    void flagsAt(double at, quint64 flags)
    {
        queue.advance(at - queue.now());
        keys.changeFlags(flags);
        queue.runPending();
    }
};

// The table traces the timing: a release before 0.3 s is a quickRelease, confirmed as singleTap
// 0.4 s later unless fn is pressed again (0.2 → 0.6, 0.35 → 0.75); a release at 0.3 s or later is
// a holdEnd; a hold is cut at 60 s and its late release ignored; other modifiers never give a
// gesture.
TEST_F(FnKeyServiceTest, GesturesFollowTheTimeline)
{
    const std::vector<Case> cases = {
        {"hold", {{0, fn}, {1.0, 0}}, 5, {{Gesture::holdStart, 0}, {Gesture::holdEnd, 1.0}}},
        {"quick tap confirms after the window",
            {{0, fn}, {0.2, 0}},
            5,
            {{Gesture::holdStart, 0}, {Gesture::quickRelease, 0.2}, {Gesture::singleTap, 0.6}}},
        {"release at exactly the threshold is a hold end", {{0, fn}, {0.3, 0}}, 5,
            {{Gesture::holdStart, 0}, {Gesture::holdEnd, 0.3}}},
        {"tap then hold: no single tap",
            {{0, fn}, {0.1, 0}, {0.4, fn}, {2.0, 0}},
            5,
            {{Gesture::holdStart, 0}, {Gesture::quickRelease, 0.1}, {Gesture::holdStart, 0.4},
                {Gesture::holdEnd, 2.0}}},
        {"two quick taps: the second confirms on its own",
            {{0, fn}, {0.1, 0}, {0.3, fn}, {0.35, 0}},
            5,
            {{Gesture::holdStart, 0}, {Gesture::quickRelease, 0.1}, {Gesture::holdStart, 0.3},
                {Gesture::quickRelease, 0.35}, {Gesture::singleTap, 0.75}}},
        {"held past the limit ends at 60 s and the release is ignored", {{0, fn}, {61, 0}}, 70,
            {{Gesture::holdStart, 0}, {Gesture::holdEnd, 60}}},
        {"shift pressed and released while fn is held", {{0, fn}, {0.5, fn | shift}, {0.7, fn}, {1.0, 0}}, 5,
            {{Gesture::holdStart, 0}, {Gesture::holdEnd, 1.0}}},
        {"modifier changes without fn while idle", {{0, shift}, {0.2, 0}, {0.3, ModifierFlag::control}}, 5, {}},
        {"fn up while a tap awaits confirmation changes nothing",
            {{0, fn}, {0.1, 0}, {0.2, 0}},
            5,
            {{Gesture::holdStart, 0}, {Gesture::quickRelease, 0.1}, {Gesture::singleTap, 0.5}}},
        {"a new hold after the limit starts afresh", {{0, fn}, {61, 0}, {62, fn}, {62.5, 0}}, 70,
            {{Gesture::holdStart, 0}, {Gesture::holdEnd, 60}, {Gesture::holdStart, 62}, {Gesture::holdEnd, 62.5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own key events, queue and result list, so no monitor, timer or clock
        // time carries over from the case before.
        FakeKeyEvents freshKeys;
        FakeMainQueue freshQueue;
        std::vector<Reported> got;
        FnKeyService service(freshKeys, freshQueue);
        service.onGesture = [&](Gesture g) { got.push_back({g, freshQueue.now()}); };
        service.registerMonitor();
        for (const Step& step : c.steps) {
            // advance takes a duration, so the difference from now reaches the step's absolute
            // time; timers due on the way fire during it, which is how singleTap is stamped at 0.6
            // rather than at the end.
            freshQueue.advance(step.at - freshQueue.now());
            freshKeys.changeFlags(step.flags);
            freshQueue.runPending();
        }
        // Runs the clock on to until so a pending confirmation or the 60 s limit can fire before
        // the checks.
        freshQueue.advance(c.until - freshQueue.now());
        // ASSERT stops the case on a count mismatch, so the loop below never indexes past the
        // expected list.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].gesture, c.expected[i].gesture) << i;
            EXPECT_NEAR(got[i].at, c.expected[i].at, 1e-9) << i;
        }
        // Every case ends with fn released or the hold cut off, so the service must be back to
        // idle.
        EXPECT_EQ(service.state(), FnKeyService::State::idle);
    }
}

// changeFlags alone neither reports nor changes state; only runPending moves the service to
// pressed and reports holdStart.
TEST_F(FnKeyServiceTest, TransitionsWaitForALaterTurn)
{
    auto service = makeService();
    keys.changeFlags(fn);
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(service->state(), FnKeyService::State::idle);
    queue.runPending();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(service->state(), FnKeyService::State::pressed);
}

// After unregister the held fn gets no holdEnd, neither from the release at 1 nor from the 60 s
// limit; in the second half the quickRelease's singleTap confirmation is dropped, leaving no
// pending work.
TEST_F(FnKeyServiceTest, UnregisterForgetsTheHoldAndThePendingTap)
{
    auto service = makeService();
    flagsAt(0, fn);
    service->unregister();
    EXPECT_EQ(service->state(), FnKeyService::State::idle);
    EXPECT_TRUE(keys.monitors.empty());
    flagsAt(1, 0);
    queue.advance(100);
    EXPECT_EQ(reported, (std::vector<Reported>{{Gesture::holdStart, 0}}));

    reported.clear();
    service->registerMonitor();
    flagsAt(200, fn);
    flagsAt(200.1, 0);
    service->unregister();
    queue.advance(10);
    EXPECT_EQ(reported, (std::vector<Reported>{{Gesture::holdStart, 200}, {Gesture::quickRelease, 200.1}}));
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// A transition queued by changeFlags before unregister, or before the service is destroyed, finds
// nothing to act on when the queue runs.
TEST_F(FnKeyServiceTest, EventsQueuedBeforeUnregisterOrReleaseNeverAct)
{
    auto service = makeService();
    keys.changeFlags(fn);  // transition still queued
    service->unregister();
    queue.runPending();
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(service->state(), FnKeyService::State::idle);

    service->registerMonitor();
    flagsAt(1, fn);
    keys.changeFlags(0);
    service.reset();  // a released recogniser ignores late work
    queue.advance(100);
    EXPECT_EQ(reported, (std::vector<Reported>{{Gesture::holdStart, 1}}));
}

// The callback unregisters during quickRelease; the service must then drop its singleTap
// confirmation, so after 5 s nothing more is reported and the callback ran once.
TEST_F(FnKeyServiceTest, ReplacingTheRecogniserFromItsOwnCallbackIsSafe)
{
    std::unique_ptr<FnKeyService> current = std::make_unique<FnKeyService>(keys, queue);
    int replacements = 0;
    current->onGesture = [&](Gesture g) {
        reported.push_back({g, queue.now()});
        if (g == Gesture::quickRelease) {
            current->unregister();
            ++replacements;
        }
    };
    current->registerMonitor();
    flagsAt(0, fn);
    flagsAt(0.1, 0);
    queue.advance(5);
    EXPECT_EQ(replacements, 1);
    EXPECT_EQ(reported, (std::vector<Reported>{{Gesture::holdStart, 0}, {Gesture::quickRelease, 0.1}}));
}

TEST_F(FnKeyServiceTest, AReplacementStartsIdleAndAlone)
{
    // The owner replaces the recogniser (for example when accessibility access comes back) while
    // fn is held: the old hold never ends, the new recogniser waits for a fresh press.
    auto old = makeService();
    flagsAt(0, fn);
    old->unregister();
    old.reset();
    auto fresh = makeService();
    // One monitor left shows the old service removed its own on unregister.
    EXPECT_EQ(keys.monitors.size(), 1u);
    // The fresh service never saw the press at 0, so this release reports nothing.
    flagsAt(1, 0);
    flagsAt(2, fn);
    flagsAt(3, 0);
    queue.advance(100);
    EXPECT_EQ(reported, (std::vector<Reported>{{Gesture::holdStart, 0}, {Gesture::holdStart, 2}, {Gesture::holdEnd, 3}}));
}

TEST_F(FnKeyServiceTest, WithoutKeyEventsNothingIsRegistered)
{
    // With key events unavailable, registerMonitor leaves the service unregistered.
    keys.available = false;
    auto service = makeService();
    EXPECT_FALSE(service->isRegistered());
}

}  // namespace
