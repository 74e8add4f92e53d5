/*
 * Renders noise and sine probes through the graphic equaliser and checks what comes out. Each
 * measuring test sets its parameters by string id, prepares the rig and then compares the gain in
 * dB at a probe frequency with the expected curve. Where exact samples matter, as with flat
 * settings, whole noise renders are compared instead.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ModuleChecks.h"
#include "kv/modules/eq/GraphicEq.h"

namespace {

using kv::modules::GraphicEq;
using kv::test::ModuleRig;
using kv::test::onChannels;
using kv::test::Channels;
using kv::test::sineGainDb;

// Exact equality is deliberate: even rounding noise from a filter running at 0 dB would fail. The
// channels carry different noise, so a swap would show too.
TEST(GraphicEq, FlatBandsAndLevelAreTransparentBitForBit) {
    ModuleRig<GraphicEq> rig;
    rig.prepare();
    Channels const in{kv::test::noise(9600, 1), kv::test::noise(9600, 2)};
    EXPECT_EQ(rig.render(in, 64), in);
}

TEST(GraphicEq, BandsSitAnOctaveApartFromSixtyThreeHertzToEightKilohertz) {
    struct Band {
        char const* id;
        char const* label;
        double centreHz;
    };
    Band const bands[] = {{"band63", "63 Hz", 63},    {"band125", "125 Hz", 125}, {"band250", "250 Hz", 250},
                          {"band500", "500 Hz", 500}, {"band1k", "1 kHz", 1000},  {"band2k", "2 kHz", 2000},
                          {"band4k", "4 kHz", 4000},  {"band8k", "8 kHz", 8000}};
    ModuleRig<GraphicEq> probe;
    std::array<kv::FloatParam*, 8> const params = probe.module().bandParams();
    for (std::size_t b = 0; b < 8; ++b) {
        SCOPED_TRACE(bands[b].id);
        EXPECT_EQ(params[b]->id, bands[b].id);
        EXPECT_EQ(params[b]->name, bands[b].label);
        // A fresh rig per band keeps earlier boosts out of the reading; a 63 Hz boost left on
        // would add about 2.5 dB at 125 Hz.
        ModuleRig<GraphicEq> rig;
        rig.set(bands[b].id, 12.0f);
        rig.prepare();
        EXPECT_NEAR(sineGainDb(rig, bands[b].centreHz), 12.0, 0.05);
    }
}

// Q 1.41: a full boost spreads about 2.5 dB to the neighbouring octaves and nothing to a
// band four octaves away.
TEST(GraphicEq, AFullBoostAtOneKilohertzSpreadsToItsNeighbours) {
    struct Probe {
        double hz, expectedDb, tolerance;
    };
    // The 63 Hz row accepts 0.01 to 0.05 dB, so the far skirt must be tiny but not absent.
    for (Probe const p :
         {Probe{1000, 12.0, 0.05}, Probe{500, 2.52, 0.05}, Probe{2000, 2.50, 0.05}, Probe{63, 0.03, 0.02}}) {
        SCOPED_TRACE(p.hz);
        ModuleRig<GraphicEq> rig;
        rig.set("band1k", 12.0f);
        rig.prepare();
        for (std::uint64_t channel = 0; channel < 2; ++channel)
            EXPECT_NEAR(sineGainDb(rig, p.hz, channel), p.expectedDb, p.tolerance);
    }
}

TEST(GraphicEq, LevelScalesTheOutput) {
    ModuleRig<GraphicEq> rig;
    rig.set("level", -6.0f);
    rig.prepare();
    EXPECT_NEAR(sineGainDb(rig, 440.0), -6.0, 0.01);
}

TEST(GraphicEq, MovingOneBandRedesignsOnlyThatBand) {
    // Counting from zero, band1k is band 4: 63, 125, 250, 500, 1k.
    kv::test::expectOnlyTheMovedBandRedesigned<GraphicEq>({{"band250", 4.0f}, {"band4k", -4.0f}}, "band1k",
                                                          4);
}

TEST(GraphicEq, AfterAResetTheFirstFrameHasTheCurrentCurve) {
    kv::test::expectResetStartsFromTheCurrentCurve<GraphicEq>(
        [](ModuleRig<GraphicEq>& rig) { rig.set("band2k", 9.0f); });
}

TEST(GraphicEq, AMonoBlockIsEqualised) {
    ModuleRig<GraphicEq> rig(48000.0, 512, 1, 1);
    rig.set("band500", -12.0f);
    rig.prepare();
    EXPECT_NEAR(sineGainDb(rig, 500.0), -12.0, 0.05);
}

TEST(GraphicEq, OutputDoesNotDependOnBlockSize) {
    kv::test::expectSameOutputForAnyBlockSize<GraphicEq>(
        [](ModuleRig<GraphicEq>& rig) {
            // With flat bands the input would pass unchanged and hide any dependence on block
            // size, so one band boosts and another cuts.
            rig.set("band125", 8.0f);
            rig.set("band4k", -10.0f);
        },
        Channels{kv::test::noise(4800, 1), kv::test::noise(4800, 2)});
}

}  // namespace
