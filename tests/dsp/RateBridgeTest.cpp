/*
 * Drives a bridge that carries audio from an outer sample rate to an inner one and back, and
 * checks its delay, frame counts and tail handling. Most tests prepare a bridge, feed it a chord
 * and compare the output with the input shifted by the latency that prepare returned. Within a
 * block the order is toInner, then a copy from innerInput to innerOutput standing in for real
 * processing, then fromInner with the count toInner gave. Where the rates match or hold and
 * release are used, samples must agree exactly; across differing rates a small filter error is
 * allowed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "AudioThreadGuard.h"
#include "TestSignals.h"
#include "kv/dsp/RateBridge.h"

namespace {

using kv::dsp::RateBridge;

/// A band-limited test signal: two sines well inside every rate's pass band.
std::vector<float> chord(std::uint64_t frames, double rate) {
    std::vector<float> x(frames);
    for (std::uint64_t t = 0; t < frames; ++t) {
        double const time = static_cast<double>(t) / rate;
        // The phase offset makes the first sample 0.3·sin(1) ≈ 0.25 rather than zero, so a signal
        // that comes out too early shows against the expected silence. The amplitudes add up to at
        // most 0.8.
        x[t] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * time) +
                                  0.3 * std::sin(2 * std::numbers::pi * 3000 * time + 1.0));
    }
    return x;
}

/// The input through the bridge in blocks, with the identity as the inner process.
std::vector<float> roundTrip(RateBridge& bridge, std::vector<float> const& input, std::uint64_t blockFrames) {
    std::vector<float> output(input.size());
    for (std::uint64_t start = 0; start < input.size(); start += blockFrames) {
        // The last block may be short: 11025 frames in blocks of 512 end with one of 273.
        std::uint64_t const frames = std::min<std::uint64_t>(blockFrames, input.size() - start);
        kv::test::AudioThreadScope audio("RateBridge::toInner and fromInner");
        // The number of inner frames can differ from the number of outer frames, so n, not frames,
        // sets the length of the copy and is handed on to fromInner.
        std::uint64_t const n = bridge.toInner({input.data() + start, frames});
        std::copy_n(bridge.innerInput().begin(), n, bridge.innerOutput().begin());
        bridge.fromInner(n, {output.data() + start, frames});
    }
    return output;
}

TEST(RateBridge, LatencyIsTheRoundTripOrTheMinimum) {
    struct Case {
        double outer, inner;
        std::uint64_t minLatency, latency;
        bool active;
    };
    // The minimum only ever raises the latency: 100 replaces a natural 32, while 10 leaves 31 as
    // it is. Rates 0.4 Hz apart count as equal, so that bridge is inactive and adds no delay
    // beyond the minimum.
    Case const cases[] = {
        {44100, 48000, 0, 32, true}, {48000, 44100, 0, 35, true},   {44100, 48000, 100, 100, true},
        {48000, 48000, 7, 7, false}, {48000, 48000.4, 0, 0, false}, {48000, 96000, 10, 31, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.outer << " <-> " << c.inner << ", at least " << c.minLatency);
        RateBridge bridge;
        EXPECT_EQ(bridge.prepare(c.outer, c.inner, 512, c.minLatency), c.latency);
        EXPECT_EQ(bridge.latency(), c.latency);
        EXPECT_EQ(bridge.isActive(), c.active);
        EXPECT_EQ(bridge.maxBlock(), 512u);
        EXPECT_EQ(bridge.innerInput().size(), bridge.innerBlock());
        EXPECT_EQ(bridge.innerOutput().size(), bridge.innerBlock());
    }
    RateBridge bridge;
    bridge.prepare(44100, 48000, 512, 0);
    EXPECT_EQ(bridge.innerBlock(), 558u) << "512 frames at 44.1 kHz complete at most ⌈512·160/147⌉ at 48 kHz";
}

// The output is the input delayed by exactly the reported latency, with no gap even in
// the first blocks, whatever the block size. A delay off by one sample leaves an error of
// about 0.13 at 3 kHz.
TEST(RateBridge, RoundTripDelaysByExactlyTheLatency) {
    struct Case {
        double outer, inner;
        std::uint64_t minLatency;
    };
    for (Case c : {Case{44100, 48000, 0}, Case{48000, 44100, 0}, Case{48000, 96000, 0}, Case{96000, 48000, 0},
                   Case{44100, 48000, 64}}) {
        for (std::uint64_t blockFrames : {1, 37, 512}) {
            SCOPED_TRACE(testing::Message()
                         << c.outer << " <-> " << c.inner << ", blocks of " << blockFrames);
            RateBridge bridge;
            std::uint64_t const latency = bridge.prepare(c.outer, c.inner, 512, c.minLatency);
            auto const input = chord(static_cast<std::uint64_t>(c.outer / 4), c.outer);
            auto const output = roundTrip(bridge, input, blockFrames);
            for (std::uint64_t t = 0; t < latency; ++t) ASSERT_EQ(output[t], 0.0f) << t;
            float worst = 0.0f;
            // The filters need their length to settle after the signal's abrupt start.
            for (std::uint64_t t = latency + 100; t < output.size(); ++t)
                worst = std::max(worst, std::abs(output[t] - input[t - latency]));
            // The limit sits far below the 0.13 that a one-sample slip would cause, yet leaves
            // room for filter ripple.
            EXPECT_LT(worst, 0.01f);
        }
    }
}

// 147 frames at 44.1 kHz are exactly 160 at 48 kHz, block after block.
TEST(RateBridge, InnerFramesFollowTheExactRatio) {
    RateBridge bridge;
    bridge.prepare(44100, 48000, 147, 0);
    auto const input = chord(147 * 20, 44100);
    std::vector<float> output(147);
    for (std::uint64_t block = 0; block < 20; ++block) {
        std::uint64_t const n = bridge.toInner({input.data() + 147 * block, 147});
        // The first block is exempt because a filter may hold back output until enough input has
        // arrived; from then on the count has to be exact.
        if (block > 0) {
            EXPECT_EQ(n, 160u) << block;
        }
        // Only counts matter here, so the inner output is never filled, but fromInner still runs
        // to pair with each toInner.
        bridge.fromInner(n, output);
    }
}

TEST(RateBridge, EqualRatesCopyWithTheMinimumLatency) {
    RateBridge bridge;
    ASSERT_EQ(bridge.prepare(48000, 48000, 256, 11), 11u);
    auto const input = chord(4000, 48000);
    auto const output = roundTrip(bridge, input, 100);
    for (std::uint64_t t = 0; t < 11; ++t) ASSERT_EQ(output[t], 0.0f);
    for (std::uint64_t t = 11; t < output.size(); ++t) ASSERT_EQ(output[t], input[t - 11]) << t;
}

TEST(RateBridge, ShortInnerOutputEndsTheBlockInZeros) {
    RateBridge bridge;
    bridge.prepare(48000, 48000, 64, 0);
    auto const input = chord(64, 48000);
    // The fill of 5 proves that fromInner writes the zeros itself instead of leaving the tail
    // alone.
    std::vector<float> output(64, 5.0f);
    kv::test::AudioThreadScope audio("RateBridge::fromInner");
    std::uint64_t const n = bridge.toInner(input);
    ASSERT_EQ(n, 64u);
    std::copy_n(bridge.innerInput().begin(), n, bridge.innerOutput().begin());
    // All 64 inner frames were copied, but only 10 are declared, so the count alone decides where
    // the silence starts.
    bridge.fromInner(10, output);
    for (std::uint64_t t = 0; t < 10; ++t) EXPECT_EQ(output[t], input[t]);
    for (std::uint64_t t = 10; t < 64; ++t) EXPECT_EQ(output[t], 0.0f);
}

// Hold and release bypass the inner rate: the samples come back bit for bit although the rates
// differ, delayed as the resampled path would be. Blocks of 100 stay within the prepared 128.
TEST(RateBridge, HoldAndReleaseDelayByTheSameLatency) {
    RateBridge bridge;
    std::uint64_t const latency = bridge.prepare(44100, 48000, 128, 0);
    auto const input = chord(1000, 44100);
    std::vector<float> output(1000);
    for (std::uint64_t start = 0; start < 1000; start += 100) {
        kv::test::AudioThreadScope audio("RateBridge::hold and release");
        bridge.hold({input.data() + start, 100});
        bridge.release({output.data() + start, 100});
    }
    for (std::uint64_t t = latency; t < 1000; ++t) ASSERT_EQ(output[t], input[t - latency]) << t;
}

TEST(RateBridge, ResetEqualsAFreshBridge) {
    RateBridge used, fresh;
    used.prepare(48000, 44100, 256, 0);
    fresh.prepare(48000, 44100, 256, 0);
    auto const input = chord(3000, 48000);
    // The output is dropped; this run only fills the bridge with history that reset then has to
    // clear.
    roundTrip(used, input, 100);
    {
        kv::test::AudioThreadScope audio("RateBridge::reset");
        EXPECT_EQ(used.reset(), 35u);
    }
    // The comparison is exact from the first sample, so any leftover history or shifted position
    // would show.
    EXPECT_EQ(roundTrip(used, input, 100), roundTrip(fresh, input, 100));
}

}  // namespace
