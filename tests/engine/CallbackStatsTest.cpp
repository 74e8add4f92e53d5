/*
 * Tests the timing statistics of audio callbacks with made-up start and end times in nanoseconds,
 * so no real clock is involved. Each push judges one callback by its block's duration and by the
 * gap since the previous start. Totals run on, while takeWindow() returns the extremes since the
 * last call and starts afresh.
 */
#include <gtest/gtest.h>

#include "AudioThreadGuard.h"
#include "kv/engine/CallbackStats.h"

namespace {

constexpr std::int64_t ms = 1'000'000;

TEST(CallbackStats, OverrunsAndLateCallbacksAgainstSyntheticTimes) {
    struct Case {
        char const* what;
        std::uint64_t frames;
        std::int64_t secondStart;  ///< after a first callback at 0 of 1 ms
        std::int64_t secondBusy;
        // The last row separates the two: 256 frames last 5.33 ms, so 12 ms of work overruns, yet
        // a gap of 6 ms stays below the late limit of 1.75 × 5.33 + 1 = 10.33 ms.
        bool overran, late;
    };
    // 512 frames at 48 kHz last 10.67 ms: late above 1.75 × that + 1 ms, just under 19.7 ms.
    for (Case const test : {Case{"on time", 512, 11 * ms, 1 * ms, false, false},
                            Case{"19 ms after: not late", 512, 19 * ms, 1 * ms, false, false},
                            Case{"20 ms after: late", 512, 20 * ms, 1 * ms, false, true},
                            Case{"a 1.5 s pause is left out", 512, 1500 * ms, 1 * ms, false, false},
                            Case{"12 ms for 256 frames overran", 256, 6 * ms, 12 * ms, true, false}}) {
        SCOPED_TRACE(test.what);
        kv::CallbackStats stats;
        kv::test::AudioThreadScope audio("CallbackStats::push");
        kv::CallbackStats::Result const first = stats.push(0, 1 * ms, test.frames, 48000.0);
        EXPECT_FALSE(first.late);  // a first callback has no gap
        EXPECT_EQ(first.gapNs, 0);
        kv::CallbackStats::Result const second =
            stats.push(test.secondStart, test.secondStart + test.secondBusy, test.frames, 48000.0);
        EXPECT_EQ(second.overran, test.overran);
        EXPECT_EQ(second.late, test.late);
        EXPECT_EQ(stats.overruns(), test.overran ? 1 : 0);
        EXPECT_EQ(stats.lateCallbacks(), test.late ? 1 : 0);
        kv::CallbackStats::Window const window = stats.takeWindow();
        EXPECT_EQ(window.callbacks, 2);
        // The 1.5 s pause counts as a callback but not as a gap.
        EXPECT_EQ(window.gaps, test.secondStart < 1000 * ms ? 1 : 0);
    }
}

TEST(CallbackStats, WindowKeepsExtremesUntilTaken) {
    kv::CallbackStats stats;
    // Neither of these two pushes may count, so the next one is still a first callback without a
    // gap.
    EXPECT_EQ(stats.push(0, 5, 0, 48000.0).busyNs, 0);  // nothing for an empty block
    EXPECT_EQ(stats.push(0, 5, 64, 0.0).busyNs, 0);     // nor without a rate
    EXPECT_EQ(stats.callbacks(), 0);
    (void)stats.push(0, 2 * ms, 64, 48000.0);
    (void)stats.push(3 * ms, 3 * ms + 500, 256, 48000.0);
    kv::CallbackStats::Window window = stats.takeWindow();
    EXPECT_EQ(window.busyMaxNs, 2 * ms);
    EXPECT_EQ(window.smallestBlock, 64);
    EXPECT_EQ(window.largestBlock, 256);
    EXPECT_EQ(window.gapTotalNs, 3 * ms);
    // The gap is judged by the earlier block, not by the 256 frames that follow it.
    EXPECT_EQ(window.jitterMaxNs, 3 * ms - 1'333'333);  // against 64 frames' 1.333 ms
    window = stats.takeWindow();
    EXPECT_EQ(window.callbacks, 0);
    // The largest value is the empty state of a minimum: the next block, whatever its size,
    // replaces it.
    EXPECT_EQ(window.smallestBlock, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(stats.callbacks(), 2);
}

}  // namespace
