#include "AudioThreadGuard.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

// The guard must trip, or every real-time test built on it proves nothing.
TEST(AudioThreadGuard, FailsTheTestWhenTheScopeAllocates) {
    EXPECT_NONFATAL_FAILURE(
        {
            kv::test::AudioThreadScope audio("growing a vector");
            std::vector<int> values;
            values.push_back(1);
        },
        "growing a vector allocated or freed memory");
}

TEST(AudioThreadGuard, CountsFreesAndAlignedAllocations) {
    auto held = std::make_unique<int>(3);
    EXPECT_NONFATAL_FAILURE(
        {
            kv::test::AudioThreadScope audio("freeing");
            held.reset();
        },
        "freeing allocated or freed memory 1 time");
    struct alignas(64) Wide { float values[16]; };
    EXPECT_NONFATAL_FAILURE(
        {
            kv::test::AudioThreadScope audio("aligned");
            auto wide = std::make_unique<Wide>();
            (void)wide;
        },
        "aligned allocated or freed memory 2 time");
}

TEST(AudioThreadGuard, StaysQuietForAllocationFreeCode) {
    int values[8] = {};
    kv::test::AudioThreadScope audio;
    for (int& v : values) v += 1;
    EXPECT_EQ(audio.violations(), 0u);
    EXPECT_TRUE(kv::test::inAudioThreadScope());
}
