/*
 * Checks a ramp that moves in equal steps from its current value to a target. setLength gives the
 * number of steps, jumpTo sets the value at once, retarget starts a ramp, and next or advance move
 * along it.
 */
#include "kv/module/LinearRamp.h"

#include <gtest/gtest.h>

namespace {

TEST(LinearRamp, ReachesItsTargetExactlyAfterLengthSteps) {
    kv::LinearRamp ramp;
    ramp.setLength(3);
    ramp.jumpTo(0.0f);
    ramp.retarget(0.1f);  // 0.1 / 3 is inexact: the last step must still land on 0.1f
    EXPECT_TRUE(ramp.running());
    float const first = ramp.next();
    EXPECT_NEAR(first, 0.1f / 3.0f, 1e-7f);
    ramp.next();
    EXPECT_EQ(ramp.next(), 0.1f);
    EXPECT_FALSE(ramp.running());
    EXPECT_EQ(ramp.next(), 0.1f);
}

TEST(LinearRamp, ANewTargetMidRampStartsFromWhereTheRampIs) {
    kv::LinearRamp ramp;
    ramp.setLength(4);
    ramp.jumpTo(0.0f);
    ramp.retarget(1.0f);
    ramp.next();
    ramp.next();  // at 0.5
    ramp.retarget(0.0f);
    // A new target gets the full length again, not the two steps that were left.
    EXPECT_EQ(ramp.remaining, 4u);
    EXPECT_FLOAT_EQ(ramp.next(), 0.375f);  // 0.5 down by a quarter of 0.5, no jump
}

TEST(LinearRamp, TheSameTargetDoesNotRestartARampUnderWay) {
    kv::LinearRamp ramp;
    ramp.setLength(4);
    ramp.retarget(1.0f);
    ramp.next();
    ramp.retarget(1.0f);
    // A restart would have put this back to 4.
    EXPECT_EQ(ramp.remaining, 3u);
}

TEST(LinearRamp, LengthZeroJumps) {
    // No setLength call, so the ramp keeps its initial length of zero.
    kv::LinearRamp ramp;
    ramp.jumpTo(2.0f);
    ramp.retarget(-1.0f);
    EXPECT_FALSE(ramp.running());
    EXPECT_EQ(ramp.current, -1.0f);
    EXPECT_EQ(ramp.next(), -1.0f);
}

TEST(LinearRamp, AdvanceSkipsSamplesAndLandsOnTheTargetWhenPastTheEnd) {
    kv::LinearRamp ramp;
    ramp.setLength(8);
    ramp.jumpTo(0.0f);
    ramp.retarget(8.0f);
    // 8 over 8 samples is 1 per sample, so three samples reach 3.
    EXPECT_FLOAT_EQ(ramp.advance(3), 3.0f);
    EXPECT_EQ(ramp.remaining, 5u);
    EXPECT_FLOAT_EQ(ramp.value(), 3.0f);
    EXPECT_EQ(ramp.advance(5), 8.0f);
    EXPECT_FALSE(ramp.running());
    EXPECT_EQ(ramp.advance(100), 8.0f);
}

}  // namespace
