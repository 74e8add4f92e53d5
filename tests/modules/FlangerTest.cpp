#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ModuleChecks.h"
#include "kv/modules/modulation/Flanger.h"

namespace {

using kv::modules::Flanger;
using namespace kv::test;

Samples frameClock(std::uint64_t frames) {
    Samples x(frames);
    for (std::uint64_t t = 0; t < frames; ++t) x[t] = static_cast<float>(t);
    return x;
}

TEST(Flanger, WithoutDepthTheCopyIsManualLateAndFeedsBackThroughTanh) {
    struct Case {
        float feedback;
        float second;  // the second repeat: feedback × tanh(first repeat), one frame later
                       // than twice Manual, as the loop feeds back the last frame's wet sample
    };
    // tanh(1) = 0.76159: a loop without its limiter would repeat at ±0.5.
    for (Case const c : {Case{0.0f, 0.0f}, Case{0.5f, 0.380797f}, Case{-0.5f, -0.380797f}}) {
        SCOPED_TRACE(c.feedback);
        ModuleRig<Flanger> runner(48000.0, 64);
        runner.set("depth", 0.0f);
        runner.set("mix", 1.0f);
        runner.set("feedback", c.feedback);
        runner.set("manual", 1.5f);
        (void)runner.renderEach(Samples(2400, 0.0f));  // let the 20 ms feedback ramp settle
        Channels const out = runner.renderEach(impulse(512));
        for (Samples const& channel : out) {
            EXPECT_NEAR(channel[72], 1.0f, 1e-5f);  // 1.5 ms at 48 kHz
            EXPECT_NEAR(channel[145], c.second, 1e-5f);
            EXPECT_NEAR(peak(channel, 0, 72), 0.0f, 1e-6f);
        }
    }
}

TEST(Flanger, DepthOneSweepsTwoOctavesEitherSideOfManual) {
    ModuleRig<Flanger> runner(48000.0, 64);
    runner.set("depth", 1.0f);
    runner.set("mix", 1.0f);
    runner.set("feedback", 0.0f);
    runner.set("rate", 1.0f);
    Channels const out = runner.renderEach(frameClock(48000));
    // The triangle starts at its bottom: a quarter of Manual (0.375 ms = 18 samples) at
    // phase 0, four times it (6 ms = 288 samples) half a cycle later.
    auto delayAt = [&](std::uint64_t t) { return static_cast<double>(t) - out[0][t]; };
    EXPECT_NEAR(delayAt(24000), 288.0, 0.05);
    EXPECT_NEAR(delayAt(47999), 18.0, 0.05);
    // Equal time per octave: a quarter cycle in, the delay is Manual itself.
    EXPECT_NEAR(delayAt(12000), 72.0, 0.05);
}

TEST(Flanger, AStaticCombNotchesHalfTheInverseDelay) {
    // Manual 1 ms, no depth or feedback, Mix 0.5: x + x(t − 1 ms) cancels at 500 Hz and
    // doubles at 1 kHz (then scaled by 0.5).
    struct Case {
        double hz, gain;
    };
    for (Case const c :
         {Case{500.0, 0.0}, Case{1000.0, 1.0}, Case{1500.0, 0.0}, Case{250.0, std::sqrt(0.5)}}) {
        SCOPED_TRACE(c.hz);
        ModuleRig<Flanger> runner(48000.0, 64);
        runner.set("depth", 0.0f);
        runner.set("feedback", 0.0f);
        runner.set("manual", 1.0f);
        runner.set("mix", 0.5f);
        Channels const out = runner.renderEach(sine(c.hz, 48000.0, 9600));
        EXPECT_NEAR(rms(out[0], 4800, 9600) * std::sqrt(2.0), c.gain, 0.01);
    }
}

TEST(Flanger, FullFeedbackRingsButStaysBounded) {
    for (float feedback : {0.95f, -0.95f}) {
        SCOPED_TRACE(feedback);
        ModuleRig<Flanger> runner(48000.0, 64);
        runner.set("feedback", feedback);
        runner.set("mix", 1.0f);
        runner.set("manual", 5.0f);
        runner.set("depth", 1.0f);
        Channels const out = runner.renderEach(sine(100.0, 48000.0, 96000));
        // Each pass adds at most 0.95 to the unit input: the line never holds more than
        // 1.95, and the cubic read overshoots that by at most a quarter.
        EXPECT_LT(peak(out[0]), 2.5f);
        EXPECT_GT(peak(out[0], 48000), 1.2f);  // it does ring
    }
}

TEST(Flanger, MixZeroPassesTheInputAndStereoOffsetsTheRightSweep) {
    ModuleRig<Flanger> dry(48000.0, 64);
    dry.set("mix", 0.0f);
    Samples const tone = sine(330.0, 48000.0, 4800);
    Channels const out = dry.renderEach(tone);
    for (std::uint64_t t = 0; t < tone.size(); ++t) ASSERT_EQ(out[1][t], tone[t]);

    // Stereo 0.25: the right channel is an eighth of a cycle ahead, so at frame 0 it reads
    // the triangle at phase 1/8: 2^(2·(−0.5)) × Manual = 36 samples.
    ModuleRig<Flanger> runner(48000.0, 64);
    runner.set("depth", 1.0f);
    runner.set("mix", 1.0f);
    runner.set("feedback", 0.0f);
    runner.set("rate", 1.0f);
    Channels const swept = runner.renderEach(frameClock(2000));
    EXPECT_NEAR(1000.0 - swept[1][1000], 36.0 * std::exp2(2.0 * 4.0 * 1000.0 / 48000.0), 0.05);
}

TEST(Flanger, StaysFiniteForEveryHostTransport) {
    expectFiniteForEveryTransport<Flanger>();
}

}  // namespace
