#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "ModuleChecks.h"
#include "kv/modules/dynamics/Compressor.h"

namespace {

using kv::modules::Compressor;
using kv::test::ModuleRig;
using kv::test::onChannels;
using kv::test::Channels;

/// A constant level, so that the peak detector reads exactly it.
std::vector<float> level(double dbfs, std::uint64_t frames) {
    return std::vector<float>(frames, static_cast<float>(std::pow(10.0, dbfs / 20.0)));
}

double gainDb(float out, float in) {
    return 20.0 * std::log10(static_cast<double>(out) / in);
}

struct ComputerCase {
    float levelDb, thresholdDb, ratio, kneeDb, expectedDb;
};

TEST(Compressor, GainComputerFollowsThresholdRatioAndKnee) {
    ComputerCase const cases[] = {
        {-20, -20, 4, 6, -0.5625f},  // at the threshold, inside a 6 dB knee: 3/4 dB of the slope
        {-20, -20, 4, 0, 0.0f},      // a hard knee does nothing at the threshold
        {-10, -20, 4, 6, -7.5f},     // 10 dB over at 4:1 keeps 2.5 dB of it
        {-10, -20, 4, 0, -7.5f},    {-17, -20, 4, 6, -2.25f},  // the knee's top end meets the straight line
        {-23, -20, 4, 6, 0.0f},                                // the knee's bottom end
        {-40, -20, 4, 6, 0.0f},     {0, -20, 20, 0, -19.0f},   // 20:1 keeps 1 dB of 20
        {0, -20, 1, 6, 0.0f},                                  // 1:1 never compresses
        {0, -20, 0.5f, 6, 0.0f},                               // a ratio below 1 counts as 1
        {-100, -60, 4, 12, 0.0f},                              // silence
    };
    for (ComputerCase const& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.levelDb << " threshold " << c.thresholdDb
                                        << " ratio " << c.ratio << " knee " << c.kneeDb);
        EXPECT_NEAR(Compressor::gainComputer(c.levelDb, c.thresholdDb, c.ratio, c.kneeDb), c.expectedDb,
                    1e-5);
    }
}

TEST(Compressor, ALevelTenDecibelsOverSettlesAtSevenAndAHalfDecibelsAtFourToOne) {
    ModuleRig<Compressor> rig;
    rig.prepare();
    Channels const in = onChannels(level(-10, 48000));
    Channels const out = rig.render(in);
    for (int c = 0; c < 2; ++c)
        EXPECT_NEAR(gainDb(out[c].back(), in[c].back()), -7.5, 0.01) << "channel " << c;
    EXPECT_NEAR(rig.read()[0], -7.5f, 0.01f);
}

TEST(Compressor, AttackTimeIsTheTimeConstantOfTheGainGoingDown) {
    ModuleRig<Compressor> rig;
    rig.set("attack", 10.0f);
    rig.prepare();
    Channels const in = onChannels(level(-10, 2400));
    Channels const out = rig.render(in, 64);
    // The detector jumps at once, so the gain change heads for −7.5 dB with a 10 ms
    // (480-frame) time constant: 1 − 1/e of the way there after 480 frames.
    EXPECT_NEAR(gainDb(out[0][0], in[0][0]), -7.5 * (1.0 - std::exp(-1.0 / 480.0)), 1e-3);
    EXPECT_NEAR(gainDb(out[0][479], in[0][479]), -7.5 * (1.0 - std::exp(-1.0)), 0.02);
    EXPECT_NEAR(gainDb(out[0][2399], in[0][2399]), -7.5 * (1.0 - std::exp(-5.0)), 0.02);
}

TEST(Compressor, ReadingTakesTheDeepestReductionAndClearsIt) {
    ModuleRig<Compressor> rig;
    rig.prepare();
    rig.render(onChannels(level(-10, 48000)));
    rig.render(onChannels(level(-60, 480)));  // a quieter block after it does not raise the reading
    EXPECT_NEAR(rig.read()[0], -7.5f, 0.01f);
    EXPECT_EQ(rig.read()[0], 0.0f);
}

// The audio thread lowers the held reduction while the page reads and clears it: no
// reduction deeper than every one read so far may go missing in between.
TEST(Compressor, ReadingsOnAnotherThreadLoseNoDeeperReduction) {
    ModuleRig<Compressor> rig;
    rig.set("attack", 0.1f);
    rig.prepare();
    std::atomic<bool> done{false};
    std::thread audio([&] {
        // Louder block after block: every block's reduction is the deepest so far.
        for (int b = 0; b < 200; ++b) rig.render(onChannels(level(-20.0 + 0.1 * b, 256)));
        done = true;
    });
    float deepest = 0.0f;
    while (!done) deepest = std::min(deepest, rig.read()[0]);
    audio.join();
    deepest = std::min(deepest, rig.read()[0]);
    // The last block: 19.9 dB over at 4:1 keeps a quarter of it.
    EXPECT_NEAR(deepest, -19.9f * 0.75f, 0.05f);
}

TEST(Compressor, RatioOneLeavesEveryLevelUntouched) {
    ModuleRig<Compressor> rig;
    rig.set("ratio", 1.0f);
    rig.set("threshold", -60.0f);
    rig.prepare();
    Channels const in = onChannels(kv::test::sine(440.0, 48000.0, 4800));
    EXPECT_EQ(rig.render(in), in);
    EXPECT_EQ(rig.read()[0], 0.0f);
}

TEST(Compressor, BelowTheKneeTheDefaultsAreTransparentBitForBit) {
    ModuleRig<Compressor> rig;
    rig.prepare();
    // Peaks of −24 dB: under the −20 dB threshold less half the 6 dB knee.
    Channels const in = onChannels(kv::test::sine(220.0, 48000.0, 9600, 0.063));
    EXPECT_EQ(rig.render(in, 64), in);
    EXPECT_EQ(rig.read()[0], 0.0f);
}

TEST(Compressor, MakeupGainAddsToTheOutput) {
    ModuleRig<Compressor> rig;
    rig.set("makeup", 6.0f);
    rig.prepare();
    Channels const in = onChannels(level(-40, 4800));
    Channels const out = rig.render(in);
    EXPECT_NEAR(gainDb(out[0].back(), in[0].back()), 6.0, 1e-4);
}

// The side-chain high-pass keeps low notes from pumping the gain. DC is the lowest note:
// unfiltered it compresses fully; through any high-pass it stops being a level at all.
TEST(Compressor, SidechainHighPassStartsAboveTwentyOneHertz) {
    struct Case {
        float sidechainHz;
        bool compresses;
    };
    for (Case const c : {Case{20.0f, true}, Case{21.0f, true}, Case{21.5f, false}, Case{200.0f, false}}) {
        SCOPED_TRACE(testing::Message() << "sidechain " << c.sidechainHz << " Hz");
        ModuleRig<Compressor> rig;
        rig.set("sidechain", c.sidechainHz);
        rig.prepare();
        Channels const in = onChannels(level(-10, 96000));
        Channels const out = rig.render(in);
        double const settled = gainDb(out[0].back(), in[0].back());
        if (c.compresses)
            EXPECT_NEAR(settled, -7.5, 0.01);
        else
            EXPECT_NEAR(settled, 0.0, 0.01);
    }
}

TEST(Compressor, OneGainForBothChannelsFromTheLouderOne) {
    ModuleRig<Compressor> rig;
    rig.prepare();
    Channels const in{level(-10, 48000), level(-40, 48000)};
    Channels const out = rig.render(in);
    EXPECT_NEAR(gainDb(out[1].back(), in[1].back()), -7.5, 0.01);
}

TEST(Compressor, AMonoBlockIsCompressed) {
    ModuleRig<Compressor> rig(48000.0, 512, 1, 1);
    rig.prepare();
    Channels const in{level(-10, 48000)};
    Channels const out = rig.render(in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(gainDb(out[0].back(), in[0].back()), -7.5, 0.01);
}

// A NaN or an infinity taken as a level would stick in the envelope and silence the
// compressor until a reset; it is one sample of silence instead.
TEST(Compressor, ANonFiniteSampleIsSilenceAndLeavesNoTrace) {
    for (float const bad : {NAN, INFINITY, -INFINITY}) {
        SCOPED_TRACE(bad);
        ModuleRig<Compressor> rig;
        rig.prepare();
        std::vector<float> x = level(-40, 9600);
        x[100] = bad;
        Channels const out = rig.render(onChannels(x));
        EXPECT_EQ(out[0][100], 0.0f);
        EXPECT_EQ(out[0][101], x[101]);
        EXPECT_EQ(out[0].back(), x.back());
    }
}

TEST(Compressor, OutputDoesNotDependOnBlockSize) {
    std::vector<float> x = kv::test::noise(9600, 11);
    for (std::size_t t = 0; t < 4800; ++t) x[t] *= 0.05f;  // quiet, then loud: release and attack
    kv::test::expectSameOutputForAnyBlockSize<Compressor>(
        [](ModuleRig<Compressor>& rig) {
            rig.set("sidechain", 120.0f);
            rig.set("makeup", 3.0f);
        },
        Channels{x, kv::test::noise(9600, 12)});
}

}  // namespace
