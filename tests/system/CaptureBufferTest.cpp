#include "system/CaptureBuffer.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {
std::vector<float> ramp(float from, std::size_t count)
{
    std::vector<float> v(count);
    std::iota(v.begin(), v.end(), from);
    return v;
}
}  // namespace

TEST(CaptureBuffer, PreRollKeepsTheNewestSamplesWhetherCapturingOrNot)
{
    CaptureBuffer buffer(4, 100);
    buffer.append(ramp(1, 3).data(), 3);
    EXPECT_EQ(buffer.preRoll(), (std::vector<float>{1, 2, 3}));
    buffer.append(ramp(4, 3).data(), 3);
    EXPECT_EQ(buffer.preRoll(), (std::vector<float>{3, 4, 5, 6}));
    buffer.append(ramp(7, 10).data(), 10);
    EXPECT_EQ(buffer.preRoll(), (std::vector<float>{13, 14, 15, 16}));
    EXPECT_EQ(buffer.recordedCount(), 0u);  // not capturing: nothing recorded

    // A recording opens with the pre-roll, then takes every chunk.
    buffer.begin();
    buffer.append(ramp(17, 2).data(), 2);
    EXPECT_EQ(buffer.finish(), (std::vector<float>{13, 14, 15, 16, 17, 18}));
    EXPECT_TRUE(buffer.preRoll().empty());  // emptied when a recording stops
    EXPECT_FALSE(buffer.isCapturing());
}

TEST(CaptureBuffer, RecordingStopsGrowingAtTheCap)
{
    const struct {
        const char* name;
        std::vector<std::size_t> chunks;
        std::size_t recorded;
        bool capturing;
    } cases[] = {
        {"below the cap", {4, 4}, 8, true},
        {"exactly the cap", {5, 5}, 10, true},
        {"the chunk after reaching the cap", {5, 5, 3}, 10, false},
        {"overflow by 2: all but the last 2", {6, 6}, 10, false},
        {"one chunk larger than the cap", {25}, 10, false},
    };
    for (const auto& c : cases) {
        CaptureBuffer buffer(0, 10);
        buffer.begin();
        float next = 0;
        for (std::size_t size : c.chunks) {
            const std::vector<float> chunk = ramp(next, size);
            next += float(size);
            buffer.append(chunk.data(), chunk.size());
        }
        EXPECT_EQ(buffer.recordedCount(), c.recorded) << c.name;
        EXPECT_EQ(buffer.isCapturing(), c.capturing) << c.name;
        const std::vector<float> recording = buffer.finish();
        EXPECT_EQ(recording, ramp(0, c.recorded)) << c.name;  // the first samples, in order
    }
}

TEST(CaptureBuffer, ClearingThePreRollDropsWhatWasHeardBefore)
{
    CaptureBuffer buffer(4, 100);
    buffer.append(ramp(1, 4).data(), 4);
    buffer.clearPreRoll();
    buffer.append(ramp(9, 1).data(), 1);
    buffer.begin();
    EXPECT_EQ(buffer.finish(), (std::vector<float>{9}));

    // A chunk converted before a discard but appended after it may carry older sound: dropped.
    const std::uint64_t before = buffer.discards();
    buffer.append(ramp(20, 1).data(), 1, before);
    buffer.clearPreRoll();
    buffer.append(ramp(30, 1).data(), 1, before);
    buffer.append(ramp(40, 1).data(), 1, buffer.discards());
    EXPECT_EQ(buffer.preRoll(), (std::vector<float>{40}));
}
