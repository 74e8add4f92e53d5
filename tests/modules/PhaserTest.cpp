#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include "ModuleChecks.h"
#include "Signals.h"
#include "kv/modules/modulation/Phaser.h"

namespace {

using kv::modules::Phaser;
using namespace kv::test;

using kv::test::rate;

/// The steady gain of a static phaser (Depth 0, Feedback 0) at one frequency.
double staticGain(float stages, float centreHz, float mix, double hz) {
    ModuleRig<Phaser> runner(48000.0, 64);
    runner.set("stages", stages);
    runner.set("depth", 0.0f);
    runner.set("feedback", 0.0f);
    runner.set("centre", centreHz);
    runner.set("mix", mix);
    Channels const out = runner.renderEach(sine(hz, rate, 19200));
    return rms(out[0], 9600, 19200) * std::sqrt(2.0);
}

/// Where n/2 notches fall: each first-order stage turns the phase by 2·atan(tan(πf/rate)/t)
/// with t = tan(π·centre/rate), and the chain cancels the dry signal at odd multiples of
/// 180°.
double notchHz(double centreHz, double stageTurn) {
    double const t = std::tan(std::numbers::pi * centreHz / rate);
    return rate / std::numbers::pi * std::atan(t * std::tan(stageTurn / 2.0));
}

TEST(Phaser, StaticStagesNotchWhereTheChainTurnsHalfACycle) {
    struct Case {
        float stages;
        double notch;
    };
    double const pi = std::numbers::pi;
    Case const cases[] = {
        {0, notchHz(800.0, pi / 2.0)},  // two stages: one notch, at the centre
        {1, notchHz(800.0, pi / 4.0)},  // four stages: two notches, either side
        {1, notchHz(800.0, 3.0 * pi / 4.0)}, {3, notchHz(800.0, pi / 8.0)},  // eight stages: four notches
        {3, notchHz(800.0, 7.0 * pi / 8.0)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "stages choice " << c.stages << ", notch " << c.notch << " Hz");
        EXPECT_LT(staticGain(c.stages, 800.0f, 0.5f, c.notch), 0.01);
        // A third of an octave away the notch is gone.
        EXPECT_GT(staticGain(c.stages, 800.0f, 0.5f, c.notch * 1.26), 0.1);
    }
    EXPECT_NEAR(notchHz(800.0, pi / 2.0), 800.0, 1e-9);
}

TEST(Phaser, MixZeroPassesTheInputAndMixOneIsAnAllpass) {
    EXPECT_NEAR(staticGain(1, 800.0f, 0.0f, 800.0), 1.0, 1e-3);
    for (double hz : {100.0, 800.0, 5000.0}) EXPECT_NEAR(staticGain(1, 800.0f, 1.0f, hz), 1.0, 1e-3) << hz;
}

TEST(Phaser, DepthSweepsTheNotchAcrossOctaves) {
    // Two stages, Depth 1: the notch reaches 800 × 2^±2.2 at the sine's peaks. At 2 Hz the
    // top is 0.125 s in: a tone at the top notch vanishes there and not at the bottom.
    ModuleRig<Phaser> runner(48000.0, 64);
    runner.set("stages", 0.0f);
    runner.set("depth", 1.0f);
    runner.set("feedback", 0.0f);
    runner.set("mix", 0.5f);
    runner.set("rate", 0.25f);
    double const top = notchHz(800.0 * std::exp2(2.2), std::numbers::pi / 2.0);
    // At 0.25 Hz the top is 1 s in and the corner moves slowly around it.
    Channels const out = runner.renderEach(sine(top, rate, 192000));
    EXPECT_LT(rms(out[0], 47000, 49000), 0.02);
    EXPECT_GT(rms(out[0], 143000, 145000), 0.3);
}

TEST(Phaser, AStageChangeCrossfadesOverTwentyMillisecondsAndWaitsForARunningOne) {
    Samples const tone = sine(500.0, rate, 14400);
    auto settle = [](ModuleRig<Phaser>& runner, float stages) {
        runner.set("stages", stages);
        runner.set("depth", 0.0f);
        runner.set("feedback", 0.0f);
        runner.set("mix", 1.0f);
    };
    ModuleRig<Phaser> four(48000.0, 64), eight, two, switched;
    settle(four, 1.0f);
    settle(eight, 3.0f);
    settle(two, 0.0f);
    settle(switched, 1.0f);
    Channels const fourOut = four.renderEach(tone), eightOut = eight.renderEach(tone),
                   twoOut = two.renderEach(tone);

    // 4 → 8 at frame 4800, then 8 → 2 at frame 5248, during the first crossfade: the
    // second waits until the first ends (frame 5760) and is taken at the next block.
    Channels out = switched.renderEach(Samples(tone.begin(), tone.begin() + 4800));
    switched.set("stages", 3.0f);
    Channels const during = switched.renderEach(Samples(tone.begin() + 4800, tone.begin() + 5248));
    switched.set("stages", 0.0f);
    Channels const rest = switched.renderEach(Samples(tone.begin() + 5248, tone.end()));
    Samples left = out[0];
    left.insert(left.end(), during[0].begin(), during[0].end());
    left.insert(left.end(), rest[0].begin(), rest[0].end());

    // The first frame after the change is almost all four-stage output …
    EXPECT_NEAR(left[4800], fourOut[0][4800], 0.01);
    // … halfway the output is the mean of the two (the added stages ring in from zero,
    // which has died away well before: the 500 Hz poles decay within a few ms) …
    EXPECT_NEAR(left[5280], 0.5f * (fourOut[0][5280] + eightOut[0][5280]), 0.02);
    // … and once the first fade is over it is eight stages, not yet two.
    EXPECT_NEAR(left[5760], eightOut[0][5760], 0.01);
    // The second change starts at 5760 and ends 960 frames later.
    for (std::uint64_t t = 6800; t < tone.size(); ++t) ASSERT_NEAR(left[t], twoOut[0][t], 1e-4) << t;
    // Never a jump: a 500 Hz unit sine moves at most 0.066 per sample.
    for (std::uint64_t t = 4801; t < 7000; ++t) ASSERT_LT(std::abs(left[t] - left[t - 1]), 0.1f) << t;
}

TEST(Phaser, HighFeedbackStaysStableAndTheCornerStaysBelowNyquist) {
    for (double sampleRate : {22050.0, 48000.0}) {
        SCOPED_TRACE(sampleRate);
        ModuleRig<Phaser> runner(sampleRate, 64);
        runner.set("feedback", 0.9f);
        runner.set("mix", 1.0f);
        runner.set("centre", 3000.0f);
        runner.set("depth", 1.0f);
        runner.set("rate", 8.0f);
        runner.set("stages", 3.0f);
        Channels const out =
            runner.renderEach(sine(3000.0, sampleRate, static_cast<std::uint64_t>(sampleRate)));
        EXPECT_TRUE(allFinite(out));
        EXPECT_LT(peak(out[0]), 20.0f);
    }
}

TEST(Phaser, StaysFiniteForEveryHostTransport) {
    expectFiniteForEveryTransport<Phaser>();
}

}  // namespace
