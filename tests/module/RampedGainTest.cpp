#include "kv/module/LinearRamp.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

// A fade that must run its full length (the graph runtime waits for it to end) restarts
// even towards the target it already has; retarget would leave it at rest.
TEST(RampedGain, RampToAlwaysRunsTheWholeLength) {
    kv::LinearRamp ramp{.length = 4};
    ramp.jumpTo(1.0f);
    ramp.retarget(1.0f);
    EXPECT_FALSE(ramp.running());
    ramp.rampTo(1.0f);
    EXPECT_EQ(ramp.remaining, 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ramp.next(), 1.0f);
    EXPECT_FALSE(ramp.running());
}

TEST(RampedGain, MultipliesEveryChannelOneStepPerFrame) {
    std::vector<float> left(6, 1.0f), right(6, 2.0f);
    std::array<float*, 2> channels{left.data(), right.data()};
    kv::LinearRamp ramp{.length = 4};
    ramp.jumpTo(0.0f);
    ramp.rampTo(1.0f);
    kv::applyRamp(ramp, channels.data(), 2, 1, 5);  // from frame 1: 0.25, 0.5, 0.75, 1, 1
    EXPECT_EQ(left, (std::vector<float>{1.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f}));
    EXPECT_EQ(right, (std::vector<float>{2.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.0f}));

    ramp.jumpTo(0.5f);  // at rest: one factor for the whole stretch
    kv::applyRamp(ramp, channels.data(), 2, 0, 6);
    EXPECT_EQ(left, (std::vector<float>{0.5f, 0.125f, 0.25f, 0.375f, 0.5f, 0.5f}));
}

TEST(RampedGain, AdvancesWithoutChannels) {
    kv::LinearRamp ramp{.length = 8};
    ramp.rampTo(1.0f);
    kv::applyRamp(ramp, nullptr, 0, 0, 8);
    EXPECT_FALSE(ramp.running());
    EXPECT_EQ(ramp.value(), 1.0f);
}

// Gains that glide across a control tick run in double and land exactly.
TEST(RampedGain, DoubleRampLandsExactlyOnItsTarget) {
    kv::BasicLinearRamp<double> ramp{.current = 1.0, .target = 1.0};
    ramp.setLength(3);
    ramp.rampTo(0.1);
    EXPECT_NEAR(ramp.next(), 0.7, 1e-15);
    ramp.next();
    EXPECT_EQ(ramp.next(), 0.1);
}

}  // namespace
