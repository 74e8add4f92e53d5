#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "ModuleChecks.h"
#include "kv/modules/modulation/Chorus.h"

namespace {

using kv::modules::Chorus;
using namespace kv::test;

/// A ramp that reads back its own time in seconds: through a pure (interpolated) delay
/// the output is the time of the sample read, so t − y is the delay at each frame.
Samples clock(std::uint64_t frames, double rate) {
    Samples x(frames);
    for (std::uint64_t t = 0; t < frames; ++t) x[t] = static_cast<float>(static_cast<double>(t) / rate);
    return x;
}

/// The delay in milliseconds at frame t of a wet-only output fed with `clock`.
double delayMsAt(Samples const& out, std::uint64_t t, double rate) {
    return (static_cast<double>(t) / rate - out[t]) * 1000.0;
}

TEST(Chorus, WithoutDepthTheWetCopyIsTwelveMillisecondsLate) {
    for (double rate : {32000.0, 48000.0, 96000.0}) {  // 12 ms is a whole number of samples
        SCOPED_TRACE(rate);
        ModuleRig<Chorus> runner(rate, 64);
        runner.set("depth", 0.0f);
        runner.set("mix", 1.0f);
        Channels const out = runner.renderEach(impulse(4096));
        auto const late = static_cast<std::uint64_t>(0.012 * rate);
        for (Samples const& channel : out) {
            EXPECT_NEAR(channel[late], 1.0f, 1e-6f);
            EXPECT_NEAR(peak(channel, 0, late) + peak(channel, late + 1), 0.0f, 1e-6f);
        }
    }
}

TEST(Chorus, FullDepthSweepsTheDelayFromSevenToSeventeenMillisecondsAtTheRate) {
    double const rate = 48000.0;
    ModuleRig<Chorus> runner(rate, 64);
    runner.set("depth", 1.0f);
    runner.set("mix", 1.0f);
    runner.set("rate", 2.0f);
    runner.set("spread", 1.0f);
    Channels const out = runner.renderEach(clock(24000, rate));
    // Left: 12 + 5 sin(2π·2·t) ms, so 17 ms at t = 0.125 s and 7 ms at 0.375 s; the right
    // channel (Stereo 1) is half a cycle away.
    EXPECT_NEAR(delayMsAt(out[0], 6000, rate), 17.0, 0.01);
    EXPECT_NEAR(delayMsAt(out[0], 18000, rate), 7.0, 0.01);
    EXPECT_NEAR(delayMsAt(out[1], 6000, rate), 7.0, 0.01);
    EXPECT_NEAR(delayMsAt(out[1], 18000, rate), 17.0, 0.01);
    EXPECT_NEAR(delayMsAt(out[0], 12000, rate), 12.0, 0.01);
    double shortest = 1e9, longest = 0.0;
    for (std::uint64_t t = 1000; t < 24000; ++t) {
        shortest = std::min(shortest, delayMsAt(out[0], t, rate));
        longest = std::max(longest, delayMsAt(out[0], t, rate));
    }
    EXPECT_NEAR(shortest, 7.0, 0.01);
    EXPECT_NEAR(longest, 17.0, 0.01);
}

TEST(Chorus, HalfDepthHalvesTheSweep) {
    double const rate = 48000.0;
    ModuleRig<Chorus> runner(rate, 64);
    runner.set("depth", 0.5f);
    runner.set("mix", 1.0f);
    runner.set("rate", 1.0f);
    Channels const out = runner.renderEach(clock(48000, rate));
    EXPECT_NEAR(delayMsAt(out[0], 12000, rate), 14.5, 0.01);
    EXPECT_NEAR(delayMsAt(out[0], 36000, rate), 9.5, 0.01);
}

TEST(Chorus, MixZeroPassesTheInputAndStereoZeroSweepsBothSidesAlike) {
    ModuleRig<Chorus> runner(48000.0, 64);
    runner.set("mix", 0.0f);
    Samples const tone = sine(330.0, 48000.0, 4800);
    Channels const dry = runner.renderEach(tone);
    for (Samples const& channel : dry)
        for (std::uint64_t t = 0; t < tone.size(); ++t) ASSERT_EQ(channel[t], tone[t]);

    ModuleRig<Chorus> same(48000.0, 64);
    same.set("spread", 0.0f);
    same.set("depth", 1.0f);
    Channels const out = same.renderEach(tone);
    EXPECT_EQ(out[0], out[1]);
}

TEST(Chorus, AMonoStreamProcessesOnlyItsChannel) {
    ModuleRig<Chorus> runner(48000.0, 64, 1, 1);
    runner.set("depth", 0.0f);
    runner.set("mix", 1.0f);
    Channels const out = runner.renderEach(impulse(1024));
    EXPECT_NEAR(out[0][576], 1.0f, 1e-6f);
}

TEST(Chorus, StaysFiniteForEveryHostTransport) {
    expectFiniteForEveryTransport<Chorus>();
}

}  // namespace
