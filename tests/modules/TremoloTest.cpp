#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "ModuleChecks.h"
#include "kv/modules/modulation/Tremolo.h"

namespace {

using kv::modules::Tremolo;
using namespace kv::test;

/// The gain each channel applies, from a constant unit input.
Channels gains(ModuleRig<Tremolo>& runner, std::uint64_t frames) {
    return runner.renderEach(Samples(frames, 1.0f));
}

TEST(Tremolo, EachWaveDipsByDepthAtTheRate) {
    struct Case {
        float wave, depth, hz;
        std::uint64_t frame;  // at 48 kHz
        float gain;
    };
    Case const cases[] = {
        {0, 1.0f, 5.0f, 0, 0.5f},      // sine at its middle at phase 0
        {0, 1.0f, 5.0f, 2400, 1.0f},   // top a quarter cycle (50 ms) in
        {0, 1.0f, 5.0f, 7200, 0.0f},   // bottom at three quarters
        {0, 0.6f, 5.0f, 7200, 0.4f},   // 1 − Depth at the bottom
        {0, 0.6f, 2.0f, 18000, 0.4f},  // 2 Hz: three quarters of a cycle at 0.375 s
        {1, 1.0f, 5.0f, 0, 0.0f},      // triangle at its bottom at phase 0
        {1, 0.5f, 5.0f, 4800, 1.0f},   // and its top half a cycle in
        {1, 0.5f, 5.0f, 2400, 0.75f},  // its middle a quarter in
        {2, 1.0f, 5.0f, 2400, 1.0f},   // the square reaches 1 …
        {2, 1.0f, 5.0f, 7200, 0.0f},   // … and 0
        {2, 1.0f, 5.0f, 0, 0.5f},      // passing the middle on its edge
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "wave " << c.wave << ", depth " << c.depth << ", " << c.hz
                                        << " Hz, frame " << c.frame);
        ModuleRig<Tremolo> runner(48000.0, 64);
        runner.set("wave", c.wave);
        runner.set("depth", c.depth);
        runner.set("rate", c.hz);
        Channels const out = gains(runner, c.frame + 1);
        EXPECT_NEAR(out[0][c.frame], c.gain, 1e-4f);
    }
}

TEST(Tremolo, TheSquareAlmostSilencesHalfOfEachCycle) {
    ModuleRig<Tremolo> runner(48000.0, 64);
    runner.set("wave", 2.0f);
    runner.set("depth", 1.0f);
    Channels const out = gains(runner, 48000);
    auto const quiet = std::count_if(out[0].begin(), out[0].end(), [](float g) { return g < 0.05f; });
    auto const loud = std::count_if(out[0].begin(), out[0].end(), [](float g) { return g > 0.95f; });
    // tanh(5 sin) is within 5 % of its extreme while |sin| > 0.294: 40.5 % of a cycle each way.
    EXPECT_NEAR(static_cast<double>(quiet) / 48000.0, 0.405, 0.01);
    EXPECT_NEAR(static_cast<double>(loud) / 48000.0, 0.405, 0.01);
}

TEST(Tremolo, FullStereoPansFromSideToSide) {
    ModuleRig<Tremolo> runner(48000.0, 64);
    runner.set("depth", 1.0f);
    runner.set("spread", 1.0f);
    Channels const out = gains(runner, 9600);
    EXPECT_NEAR(out[0][2400], 1.0f, 1e-4f);
    EXPECT_NEAR(out[1][2400], 0.0f, 1e-4f);
    EXPECT_NEAR(out[0][7200], 0.0f, 1e-4f);
    EXPECT_NEAR(out[1][7200], 1.0f, 1e-4f);
}

TEST(Tremolo, DepthZeroPassesTheInputOnEveryChannel) {
    ModuleRig<Tremolo> runner(48000.0, 64, 3, 3);
    runner.set("depth", 0.0f);
    Samples const tone = sine(440.0, 48000.0, 2048);
    Channels const out = runner.renderEach(tone);
    for (Samples const& channel : out) EXPECT_EQ(channel, tone);
}

TEST(Tremolo, ASyncedLfoFollowsTheSongPosition) {
    // 1/4 at 120 BPM is 2 Hz; a playing transport at beat 0.25 starts the block a quarter
    // cycle in, where the sine is at its top.
    ModuleRig<Tremolo> runner(48000.0, 64);
    runner.set("depth", 1.0f);
    runner.set("sync", 3.0f);
    kv::Transport transport{.tempoBpm = 120.0, .beatPosition = 0.25, .playing = true};
    Channels const out = runner.renderEach(Samples(64, 1.0f), 0, transport);
    EXPECT_NEAR(out[0][0], 1.0f, 1e-5f);
    // 6000 samples later (a quarter of 2 Hz) it is back at the middle.
    Channels const later = runner.renderEach(Samples(6000, 1.0f), 0, transport);
    EXPECT_NEAR(later[0][5999], 0.5f, 2e-3f);
}

TEST(Tremolo, StaysFiniteForEveryHostTransport) {
    expectFiniteForEveryTransport<Tremolo>();
}

}  // namespace
