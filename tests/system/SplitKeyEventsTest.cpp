#include "FakeKeyEvents.h"
#include "platform/linux/SplitKeyEvents.h"

#include <gtest/gtest.h>

namespace {

// A Wayland desktop gives the watch and the paste separately. The paste makes a dictation
// possible: without a key watch `kiv --toggle` stands in for the key, and keyWatch() tells the
// interface which case it is.
TEST(SplitKeyEvents, ThePasteMakesItAvailableAndTheWatchSaysHowKeysArrive)
{
    struct Case {
        const char* name;
        bool watch;
        bool post;
        bool available;
        KeyWatch keyWatch;
    };
    const Case cases[] = {
        {"both", true, true, true, KeyWatch::whole},
        {"paste only: the toggle command", false, true, true, KeyWatch::none},
        {"keys only", true, false, false, KeyWatch::whole},
        {"neither", false, false, false, KeyWatch::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto watch = std::make_shared<FakeKeyEvents>();
        watch->available = c.watch;
        auto post = std::make_shared<FakeKeyEvents>();
        post->available = c.post;
        SplitKeyEvents keys(watch, post);
        EXPECT_EQ(keys.isAvailable(), c.available);
        EXPECT_EQ(keys.keyWatch(), c.keyWatch);
    }
    SplitKeyEvents nothing(nullptr, nullptr);
    EXPECT_FALSE(nothing.isAvailable());
    EXPECT_EQ(nothing.keyWatch(), KeyWatch::none);
}

// A portal that answered late brings its routes after the app watched and typed through the null
// ones: the monitors added meanwhile hear the new watch, the paste goes to the new route, and a
// route that leaves takes its monitors with it.
TEST(SplitKeyEvents, RoutesThatComeLaterTakeOverTheMonitorsAndThePaste)
{
    SplitKeyEvents keys(nullptr, nullptr);
    QList<quint64> heard;
    const KeyEvents::Handle kept = keys.addMonitor(KeyEvents::flagsChangedMask, [&](const KeyEvent& e) { heard << e.modifierFlags; });
    const KeyEvents::Handle removed = keys.addMonitor(KeyEvents::flagsChangedMask, [&](const KeyEvent&) { heard << 0; });
    ASSERT_NE(kept, 0u);
    keys.removeMonitor(removed);
    EXPECT_FALSE(keys.isAvailable());

    auto watch = std::make_shared<FakeKeyEvents>();
    auto post = std::make_shared<FakeKeyEvents>();
    keys.setWatch(watch);
    keys.setPost(post);
    EXPECT_TRUE(keys.isAvailable());
    EXPECT_EQ(keys.keyWatch(), KeyWatch::whole);
    EXPECT_EQ(watch->monitors.size(), 1u);
    watch->changeFlags(7);
    EXPECT_EQ(heard, QList<quint64>{7});
    keys.postPaste();
    EXPECT_EQ(post->pastes, 1);

    auto next = std::make_shared<FakeKeyEvents>();
    keys.setWatch(next);
    EXPECT_TRUE(watch->monitors.empty()) << "the route left keeps no observer of ours";
    next->changeFlags(9);
    watch->changeFlags(8);
    EXPECT_EQ(heard, (QList<quint64>{7, 9}));
    keys.removeMonitor(kept);
    EXPECT_TRUE(next->monitors.empty());
}

// Looking for routes goes to whoever finds them; without one it does nothing.
TEST(SplitKeyEvents, LookingForRoutesAsksTheFinder)
{
    SplitKeyEvents keys(nullptr, nullptr);
    keys.lookForRoutes();
    int looks = 0;
    keys.setRouteFinder([&] { ++looks; });
    keys.lookForRoutes();
    EXPECT_EQ(looks, 1);
}

}  // namespace
