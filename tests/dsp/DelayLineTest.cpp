#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/dsp/DelayLine.h"

namespace {

using kv::dsp::DelayLine;

/// A line holding 1, 2, 3 … n, the newest last.
DelayLine counting(std::uint64_t longest, int n) {
    DelayLine line;
    line.prepare(longest);
    for (int v = 1; v <= n; ++v) line.push(static_cast<float>(v));
    return line;
}

TEST(DelayLine, TheRingIsTheSmallestPowerOfTwoThatHoldsTheLongestDelayAndThreeTaps) {
    struct Case {
        std::uint64_t longest, size;
    };
    // 820 is the chorus line at 48 kHz; 1021/1022 straddle a power of two.
    for (Case const c : {Case{0, 4}, Case{1, 4}, Case{5, 8}, Case{6, 16}, Case{820, 1024}, Case{1021, 1024},
                         Case{1022, 2048}, Case{192008, 262144}}) {
        SCOPED_TRACE(c.longest);
        DelayLine line;
        line.prepare(c.longest);
        EXPECT_EQ(line.size(), c.size);
        EXPECT_EQ(line.longestDelay(), c.longest);
    }
}

TEST(DelayLine, WholeReadsCountBackFromTheNewestAndStopAtTheLongest) {
    DelayLine const line = counting(6, 12);
    EXPECT_EQ(line.read(0), 12.0f);
    EXPECT_EQ(line.read(3), 9.0f);
    EXPECT_EQ(line.read(6), 6.0f);
    EXPECT_EQ(line.read(7), 6.0f);
    EXPECT_EQ(line.read(std::numeric_limits<std::uint64_t>::max()), 6.0f);
}

TEST(DelayLine, CubicReadsFollowTheCatmullRomKernel) {
    // An impulse 10 pushes back: the kernel's known values are 1 at 0, 9/16 at ±0.5,
    // −1/16 at ±1.5 and 0 at whole offsets.
    DelayLine line;
    line.prepare(64);
    line.push(1.0f);
    for (int i = 0; i < 10; ++i) line.push(0.0f);
    struct Case {
        double delay;
        float expected;
    };
    for (Case const c : {Case{10.0, 1.0f}, Case{9.5, 0.5625f}, Case{10.5, 0.5625f}, Case{8.5, -0.0625f},
                         Case{11.5, -0.0625f}, Case{9.0, 0.0f}, Case{12.0, 0.0f}}) {
        SCOPED_TRACE(c.delay);
        EXPECT_NEAR(line.readCubic(c.delay), c.expected, 1e-6f);
    }
}

TEST(DelayLine, InterpolatedReadsOfARampAreExact) {
    // Both interpolations reproduce a straight line, so a ramp reads back its own time.
    DelayLine const line = counting(100, 200);
    for (double delay : {1.0, 1.25, 17.5, 63.9, 99.0}) {
        SCOPED_TRACE(delay);
        EXPECT_NEAR(line.readCubic(delay), 200.0 - delay, 1e-3);
        EXPECT_NEAR(line.readLinear(delay), 200.0 - delay, 1e-3);
    }
}

TEST(DelayLine, NoDelayAFaultyCallerComputesReadsOutsideTheRing) {
    DelayLine const line = counting(20, 40);
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    for (double delay : {nan, -inf, -5.0, -1e300, 1e300, inf, 20.0, 20.999}) {
        SCOPED_TRACE(delay);
        float const cubic = line.readCubic(delay);
        float const linear = line.readLinear(delay);
        EXPECT_TRUE(std::isfinite(cubic));
        EXPECT_TRUE(std::isfinite(linear));
        // Held to [0, 20]: values between the newest (40) and the longest (20) allow for
        // the kernel's overshoot of one sample either side.
        EXPECT_GE(cubic, 19.0f);
        EXPECT_LE(cubic, 41.0f);
    }
    EXPECT_EQ(line.readCubic(1e300), 20.0f);
    EXPECT_EQ(line.readCubic(nan), 40.0f);
}

TEST(DelayLine, AnUnpreparedLineReadsSilenceAndIgnoresPushes) {
    DelayLine line;
    line.push(1.0f);
    line.clear();
    EXPECT_EQ(line.read(0), 0.0f);
    EXPECT_EQ(line.readCubic(3.5), 0.0f);
    EXPECT_EQ(line.readLinear(3.5), 0.0f);
    EXPECT_TRUE(line.isEmpty());
}

TEST(DelayLine, ClearSilencesTheRingWithoutAllocating) {
    DelayLine line = counting(32, 50);
    {
        kv::test::AudioThreadScope audio("DelayLine clear, push and reads");
        line.clear();
        for (std::uint64_t d = 0; d <= 32; ++d) EXPECT_EQ(line.read(d), 0.0f);
        line.push(2.0f);
        EXPECT_EQ(line.read(0), 2.0f);
        EXPECT_NEAR(line.readCubic(0.5), 1.125f, 1e-6f);
    }
}

}  // namespace

// A caller that reads a run of frames before pushing them must hear what it would hear
// reading each frame after the pushes before it, as long as the delay reaches back past
// the run; the ring's wrap is crossed on the way.
TEST(DelayLine, ACubicReadAheadEqualsTheReadAfterThosePushes) {
    for (double const delay : {1.0, 1.25, 7.5, 30.0, 1000.75}) {
        SCOPED_TRACE(delay);
        DelayLine early = counting(1024, 3000), late = counting(1024, 3000);
        for (std::uint64_t ahead = 0; ahead + 1 <= static_cast<std::uint64_t>(delay); ++ahead) {
            EXPECT_EQ(early.readCubic(delay, ahead), late.readCubic(delay)) << ahead;
            late.push(-1.0f);  // the run's own frames, which the reads must not reach
        }
    }
}

// The run read takes four frames at a time where the processor allows: every float must
// be the one-frame read's, for the odd run lengths that leave frames over, delays that
// must be held (NaN, negative, past the longest), whole and fractional ones, and a write
// position just before the ring wraps, so that the four taps straddle it.
TEST(DelayLine, ARunOfCubicReadsIsEachFrameReadAheadBitForBit) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> delays;
    for (int j = 0; j < 37; ++j) delays.push_back(40.0 + 0.37 * j);
    delays.insert(delays.end(), {nan, -3.0, 0.0, 0.25, 1.0, 1.5, 2.999, 1e300, 1023.0, 1024.0, 1025.5, 511.125});
    for (int const pushed : {3000, 4093, 4095, 4096}) {
        DelayLine const line = [&] {
            DelayLine made;
            made.prepare(1024);  // a ring of 2048
            for (int v = 1; v <= pushed; ++v) made.push(std::sin(0.01f * static_cast<float>(v)) * static_cast<float>(v));
            return made;
        }();
        for (std::size_t const count : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7}, delays.size()}) {
            SCOPED_TRACE(testing::Message() << pushed << " pushed, run of " << count);
            std::vector<float> run(count, -7.0f);
            {
                kv::test::AudioThreadScope audio("DelayLine run read");
                line.readCubicRun(delays.data(), run.data(), count);
            }
            for (std::size_t j = 0; j < count; ++j) {
                float const single = line.readCubic(delays[j], j);
                EXPECT_EQ(std::bit_cast<std::uint32_t>(run[j]), std::bit_cast<std::uint32_t>(single))
                    << "frame " << j << " at delay " << delays[j] << ": " << run[j] << " against " << single;
            }
        }
    }
    DelayLine const unprepared;
    float silent[5] = {1, 1, 1, 1, 1};
    unprepared.readCubicRun(delays.data(), silent, 5);
    for (float const s : silent) EXPECT_EQ(s, 0.0f);
}

// A run pushed at once leaves the ring as pushing its samples one by one does: runs that
// end just before the wrap, cross it, and are longer than the whole ring.
TEST(DelayLine, ARunPushedAtOnceIsEachSamplePushedInTurn) {
    for (int const before : {0, 5, 14, 16}) {
        for (std::uint64_t const count : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{11}, std::uint64_t{16},
                                          std::uint64_t{17}, std::uint64_t{40}}) {
            SCOPED_TRACE(testing::Message() << before << " pushed before a run of " << count);
            DelayLine one = counting(12, before), all = counting(12, before);  // a ring of 16
            std::vector<float> run(count);
            for (std::uint64_t j = 0; j < count; ++j) run[j] = 100.0f + static_cast<float>(j);
            for (float const sample : run) one.push(sample);
            {
                kv::test::AudioThreadScope audio("DelayLine run push");
                all.push(run.data(), count);
            }
            for (std::uint64_t d = 0; d <= 12; ++d) EXPECT_EQ(all.read(d), one.read(d)) << d;
            one.push(-1.0f);
            all.push(-1.0f);
            EXPECT_EQ(all.read(1), one.read(1));
        }
    }
    DelayLine unprepared;
    float const samples[3] = {1, 2, 3};
    unprepared.push(samples, 3);
    EXPECT_EQ(unprepared.read(0), 0.0f);
}
