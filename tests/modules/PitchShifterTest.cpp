/*
 * Renders test signals through the whole pitch module and checks latency, shift, stereo detune,
 * glide and mono output. Tests set parameters by id on a rig and then compare the output with the
 * delayed input, or measure tone amplitudes in a window that leaves out the start. Module state
 * carries over from one render to the next, which the glide test relies on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "ModuleChecks.h"
#include "Signals.h"
#include "kv/modules/pitch/PitchShifter.h"

namespace {

using kv::modules::PitchShifter;
using namespace kv::test;

using kv::test::rate;

TEST(PitchShifter, WithoutAShiftTheOutputIsTheInputLateByTheReportedLatency) {
    // The dry path must be as late as the wet one: at mix 0.5 an undelayed dry signal would sound
    // within the first 240 frames and comb-filter the rest.
    for (float mix : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(mix);
        ModuleRig<PitchShifter> runner(48000.0, 64);
        runner.set("shift", 0.0f);
        runner.set("mix", mix);
        EXPECT_EQ(runner.instance.latencySamples(), 240u);
        Samples const input = sine(310.0, rate, 4800);
        Channels const out = runner.renderEach(input);
        for (Samples const& channel : out) {
            for (std::uint64_t t = 0; t < 240; ++t) ASSERT_EQ(channel[t], 0.0f);
            for (std::uint64_t t = 240; t < input.size(); ++t)
                ASSERT_NEAR(channel[t], input[t - 240], 1e-5f) << t;
        }
    }
    ModuleRig<PitchShifter> slow(44100.0, 64);
    // 5 ms at 44.1 kHz is 220.5 samples, reported as the whole number 221.
    EXPECT_EQ(slow.instance.latencySamples(), 221u);
}

TEST(PitchShifter, ShiftTwelveIsAnOctaveUpOnBothChannels) {
    ModuleRig<PitchShifter> runner(48000.0, 64);
    runner.set("shift", 12.0f);
    runner.set("mix", 1.0f);
    Channels const out = runner.renderEach(sine(200.0, rate, 48000, 0.5));
    for (Samples const& channel : out) {
        EXPECT_GT(toneAmplitude(channel, 400.0, rate, 9600, 48000), 0.4);
        EXPECT_LT(toneAmplitude(channel, 200.0, rate, 9600, 48000), 0.02);
    }
}

TEST(PitchShifter, WideMirrorsTheFineDetuneOnTheRight) {
    ModuleRig<PitchShifter> runner(48000.0, 64);
    runner.set("shift", 0.0f);
    runner.set("fine", 20.0f);
    runner.set("mix", 1.0f);
    runner.set("wide", 1.0f);
    Channels const out = runner.renderEach(sine(440.0, rate, 48000, 0.5));
    // Twenty cents either way of 440 Hz is about 445.1 and 434.9 Hz, so the measuring window must
    // be long enough to tell tones 10 Hz apart.
    double const up = 440.0 * std::exp2(20.0 / 1200.0), down = 440.0 * std::exp2(-20.0 / 1200.0);
    EXPECT_GT(toneAmplitude(out[0], up, rate, 4800, 48000), 0.4);
    EXPECT_LT(toneAmplitude(out[0], down, rate, 4800, 48000), 0.1);
    EXPECT_GT(toneAmplitude(out[1], down, rate, 4800, 48000), 0.4);
    EXPECT_LT(toneAmplitude(out[1], up, rate, 4800, 48000), 0.1);
}

TEST(PitchShifter, AGlideFollowsTheShiftWithAThirdOfItsTimeAsTimeConstant) {
    ModuleRig<PitchShifter> runner(48000.0, 64);
    runner.set("shift", 0.0f);
    runner.set("glide", 300.0f);
    (void)runner.renderEach(Samples(64, 0.0f));
    runner.set("shift", 12.0f);
    (void)runner.renderEach(Samples(4800, 0.0f));
    // A 300 ms glide has a time constant of 100 ms, or 4800 frames, so one render of that length
    // covers 63.2 % of the way: about 7.59 semitones.
    EXPECT_NEAR(runner.module().glidedSemitones(), 12.0 * (1.0 - std::exp(-1.0)), 0.01);
    (void)runner.renderEach(Samples(96000, 0.0f));
    // The exact comparison needs the glide to land on its target, not just to keep approaching it.
    EXPECT_EQ(runner.module().glidedSemitones(), 12.0);
}

TEST(PitchShifter, AMonoStreamWritesOnlyItsChannel) {
    ModuleRig<PitchShifter> runner(rate, 64, 1, 1);
    runner.set("shift", 0.0f);
    Channels const out = runner.renderEach(impulse(512));
    EXPECT_NEAR(out[0][240], 1.0f, 1e-6f);
}

}  // namespace
