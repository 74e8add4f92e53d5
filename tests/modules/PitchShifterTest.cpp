#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "ModuleRunner.h"
#include "SpectrumProbe.h"
#include "kv/modules/pitch/PitchShifter.h"

namespace {

using kv::modules::PitchShifter;
using namespace kv::test;

constexpr double rate = 48000.0;

TEST(PitchShifter, WithoutAShiftTheOutputIsTheInputLateByTheReportedLatency) {
    for (float mix : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(mix);
        ModuleRunner<PitchShifter> runner;
        runner.set("shift", 0.0f);
        runner.set("mix", mix);
        EXPECT_EQ(runner.moduleInstance().latencySamples(), 240u);
        Signal const input = sineWave(4800, 310.0, rate);
        Channels const out = runner.runAll(input);
        for (Signal const& channel : out) {
            for (std::uint64_t t = 0; t < 240; ++t) ASSERT_EQ(channel[t], 0.0f);
            for (std::uint64_t t = 240; t < input.size(); ++t)
                ASSERT_NEAR(channel[t], input[t - 240], 1e-5f) << t;
        }
    }
    ModuleRunner<PitchShifter> slow(44100.0);
    EXPECT_EQ(slow.moduleInstance().latencySamples(), 221u);
}

TEST(PitchShifter, ShiftTwelveIsAnOctaveUpOnBothChannels) {
    ModuleRunner<PitchShifter> runner;
    runner.set("shift", 12.0f);
    runner.set("mix", 1.0f);
    Channels const out = runner.runAll(sineWave(48000, 200.0, rate, 0.5));
    for (Signal const& channel : out) {
        EXPECT_GT(amplitudeAt(channel, 400.0, rate, 9600, 48000), 0.4);
        EXPECT_LT(amplitudeAt(channel, 200.0, rate, 9600, 48000), 0.02);
    }
}

TEST(PitchShifter, WideMirrorsTheFineDetuneOnTheRight) {
    ModuleRunner<PitchShifter> runner;
    runner.set("shift", 0.0f);
    runner.set("fine", 20.0f);
    runner.set("mix", 1.0f);
    runner.set("wide", 1.0f);
    Channels const out = runner.runAll(sineWave(48000, 440.0, rate, 0.5));
    double const up = 440.0 * std::exp2(20.0 / 1200.0), down = 440.0 * std::exp2(-20.0 / 1200.0);
    EXPECT_GT(amplitudeAt(out[0], up, rate, 4800, 48000), 0.4);
    EXPECT_LT(amplitudeAt(out[0], down, rate, 4800, 48000), 0.1);
    EXPECT_GT(amplitudeAt(out[1], down, rate, 4800, 48000), 0.4);
    EXPECT_LT(amplitudeAt(out[1], up, rate, 4800, 48000), 0.1);
}

TEST(PitchShifter, AGlideFollowsTheShiftWithAThirdOfItsTimeAsTimeConstant) {
    ModuleRunner<PitchShifter> runner;
    runner.set("shift", 0.0f);
    runner.set("glide", 300.0f);
    (void)runner.runAll(Signal(64, 0.0f));
    runner.set("shift", 12.0f);
    (void)runner.runAll(Signal(4800, 0.0f));
    EXPECT_NEAR(runner.module().glidedSemitones(), 12.0 * (1.0 - std::exp(-1.0)), 0.01);
    (void)runner.runAll(Signal(96000, 0.0f));
    EXPECT_EQ(runner.module().glidedSemitones(), 12.0);
}

TEST(PitchShifter, AMonoStreamWritesOnlyItsChannel) {
    ModuleRunner<PitchShifter> runner(rate, 64, 1);
    runner.set("shift", 0.0f);
    Channels const out = runner.runAll(impulse(512));
    EXPECT_NEAR(out[0][240], 1.0f, 1e-6f);
}

}  // namespace
