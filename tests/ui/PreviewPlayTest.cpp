#include "ui/theme/PreviewPlay.h"

#include <gtest/gtest.h>

namespace {

// A preview plays for its length from a look (shown, or the pointer over it), then rests until the
// next look; a look during a play leaves that play as it is. Whole milliseconds decide, so a clock
// whose sums stray by a rounding error still ends the play on the step due at its end.
TEST(PreviewPlayTest, PlaysForItsLengthFromALookThenRestsUntilTheNext)
{
    PreviewPlay play(4.0);
    EXPECT_FALSE(play.plays(0));
    EXPECT_EQ(play.untilRest(0), 0);

    struct Step {
        const char* what;
        double now;
        bool look;          // a look at `now` first
        bool started;       // what the look answered
        bool plays;
        double untilRest;
    };
    const Step steps[] = {
        {"shown", 10.0, true, true, true, 4.0},
        {"half way", 12.0, false, false, true, 2.0},
        {"a look during the play", 13.0, true, false, true, 1.0},
        {"at its end, by a clock's sum", 10.0 + 1.1 + 1.1 + 1.1 + 0.7, false, false, false, 0},
        {"long after", 100.0, false, false, false, 0},
        {"looked at again", 100.5, true, true, true, 4.0},
        {"a millisecond before its end", 104.499, false, false, true, 0.001},
        {"at its end", 104.5, false, false, false, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.look)
            EXPECT_EQ(play.look(step.now), step.started);
        EXPECT_EQ(play.plays(step.now), step.plays);
        EXPECT_NEAR(play.untilRest(step.now), step.untilRest, 1e-9);
    }

    // Hidden mid-play: it plays no more, and the next look starts a whole play.
    EXPECT_TRUE(play.look(200));
    play.stop();
    EXPECT_FALSE(play.plays(201));
    EXPECT_TRUE(play.look(201));
    EXPECT_NEAR(play.untilRest(201), 4.0, 1e-9);
}

}  // namespace
