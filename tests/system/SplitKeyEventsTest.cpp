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

}  // namespace
