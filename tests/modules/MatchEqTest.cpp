/*
 * Tests a 28-band third-octave equaliser whose band gains are scaled by an overall amount and
 * followed by a level. One table of ids, labels and centres drives the checks; a band's position
 * in it is also its index in the module's parameter and designed-gain arrays, so the row order
 * matters. Tests set parameters by id on a rig, prepare it and render, then compare samples
 * exactly or measure the steady gain of a sine. The redesign, reset and block-size checks run
 * through shared templates that build their own rigs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "ModuleChecks.h"
#include "kv/modules/eq/MatchEq.h"

namespace {

using kv::modules::MatchEq;
using kv::test::ModuleRig;
using kv::test::onChannels;
using kv::test::Channels;
using kv::test::sineGainDb;

struct Band {
    std::string_view id, label;
    double centreHz;  // to two decimals
};

// The contract with tone matching: ids, labels and exact third-octave centres.
constexpr Band bands[28] = {
    {"b31", "31 Hz", 31.25},     {"b40", "40 Hz", 39.37},        {"b50", "50 Hz", 49.61},
    {"b63", "63 Hz", 62.50},     {"b80", "80 Hz", 78.75},        {"b100", "100 Hz", 99.21},
    {"b125", "125 Hz", 125.00},  {"b160", "160 Hz", 157.49},     {"b200", "200 Hz", 198.43},
    {"b250", "250 Hz", 250.00},  {"b315", "315 Hz", 314.98},     {"b400", "400 Hz", 396.85},
    {"b500", "500 Hz", 500.00},  {"b630", "630 Hz", 629.96},     {"b800", "800 Hz", 793.70},
    {"b1k", "1 kHz", 1000.00},   {"b1k25", "1.25 kHz", 1259.92}, {"b1k6", "1.6 kHz", 1587.40},
    {"b2k", "2 kHz", 2000.00},   {"b2k5", "2.5 kHz", 2519.84},   {"b3k15", "3.15 kHz", 3174.80},
    {"b4k", "4 kHz", 4000.00},   {"b5k", "5 kHz", 5039.68},      {"b6k3", "6.3 kHz", 6349.60},
    {"b8k", "8 kHz", 8000.00},   {"b10k", "10 kHz", 10079.37},   {"b12k5", "12.5 kHz", 12699.21},
    {"b16k", "16 kHz", 16000.00}};

TEST(MatchEq, BandsHaveTheirIdsLabelsAndCentres) {
    ModuleRig<MatchEq> rig;
    std::array<kv::FloatParam*, 28> const params = rig.module().bandParams();
    for (std::size_t b = 0; b < 28; ++b) {
        SCOPED_TRACE(bands[b].id);
        EXPECT_EQ(params[b]->id, bands[b].id);
        EXPECT_EQ(params[b]->name, bands[b].label);
        EXPECT_EQ(params[b]->group, "Bands");
        EXPECT_EQ(params[b]->min, -15.0f);
        EXPECT_EQ(params[b]->max, 15.0f);
        // centreHz counts bands from 1, the table from 0. The tolerance is half of the table's
        // last decimal place.
        EXPECT_NEAR(MatchEq::centreHz(b + 1), bands[b].centreHz, 0.005);
        // Compares pointers, so the instance's list must hold the very same parameter objects,
        // with the bands starting at index 2.
        EXPECT_EQ(rig.instance.params()[b + 2], params[b]) << "bands follow amount and level";
    }
}

TEST(MatchEq, FlatBandsAndLevelAreTransparentBitForBit) {
    ModuleRig<MatchEq> rig;
    rig.prepare();
    Channels const in{kv::test::noise(9600, 1), kv::test::noise(9600, 2)};
    EXPECT_EQ(rig.render(in, 64), in);
}

TEST(MatchEq, AmountZeroFlattensAnyCurveBitForBit) {
    ModuleRig<MatchEq> rig;
    // Neighbouring bands sit at opposite extremes, so any gain left over at amount 0 would change
    // the samples.
    for (std::size_t b = 0; b < 28; ++b) rig.set(bands[b].id, b % 2 == 0 ? 15.0f : -15.0f);
    rig.set("amount", 0.0f);
    rig.prepare();
    Channels const in{kv::test::noise(4800, 1), kv::test::noise(4800, 2)};
    EXPECT_EQ(rig.render(in), in);
}

// A band at +15 dB peaks there with Q 2.5: +15 dB at its centre, about 6.55 dB at the next
// third-octave and 2.8 dB two away (a Q of 2 or 3 misses these by a decibel or more).
TEST(MatchEq, ABandBoostsItsCentreWithQTwoAndAHalf) {
    struct Probe {
        float amount;
        double hz, expectedDb;
    };
    Probe const probes[] = {{1.0f, 1000.0, 15.0},
                            {1.0f, 1259.92, 6.55},
                            {1.0f, 793.70, 6.56},
                            {1.0f, 1587.40, 2.82},
                            {0.5f, 1000.0, 7.5}};  // the amount scales decibels
    for (Probe const& p : probes) {
        SCOPED_TRACE(testing::Message() << "amount " << p.amount << " at " << p.hz << " Hz");
        // A fresh rig for each probe keeps filter state and settings from carrying over.
        ModuleRig<MatchEq> rig;
        rig.set("b1k", 15.0f);
        rig.set("amount", p.amount);
        rig.prepare();
        EXPECT_NEAR(sineGainDb(rig, p.hz), p.expectedDb, 0.05);
    }
}

TEST(MatchEq, EveryBandPeaksAtItsCentre) {
    // Steps of three land on whole octaves, 31.25 Hz, 62.5 Hz and so on, and include both the
    // first and the last band.
    for (std::size_t b = 0; b < 28; b += 3) {
        SCOPED_TRACE(bands[b].id);
        ModuleRig<MatchEq> rig;
        rig.set(bands[b].id, -12.0f);
        rig.prepare();
        EXPECT_NEAR(sineGainDb(rig, MatchEq::centreHz(b + 1)), -12.0, 0.05);
    }
}

// At 32 kHz the band's nominal 16 kHz is exactly Nyquist, so its peak is expected at 0.49 × 32000
// = 15680 Hz instead.
TEST(MatchEq, TheTopBandStopsBelowNyquistAtLowRates) {
    ModuleRig<MatchEq> rig(32000.0);
    rig.set("b16k", 15.0f);
    rig.prepare();
    EXPECT_NEAR(sineGainDb(rig, 15680.0), 15.0, 0.1) << "0.49 of 32 kHz";
}

TEST(MatchEq, ToneMatchingsSettingsByIdGiveTheCurve) {
    ModuleRig<MatchEq> rig;
    rig.prepare();
    rig.render(onChannels(kv::test::noise(480)));
    // As tone matching writes a fitted curve into a running node.
    rig.set("b250", 6.0f);
    rig.set("b4k", -8.0f);
    rig.set("amount", 0.75f);
    rig.set("level", -3.0f);
    rig.render(onChannels(std::vector<float>(4800, 0.0f)));  // past the 50 ms smoothing
    // The level adds after the scaling: 4.5 - 3 = 1.5 dB here, and -6 - 3 = -9 dB at 4 kHz.
    EXPECT_NEAR(sineGainDb(rig, 250.0), 0.75 * 6.0 - 3.0, 0.05);
    EXPECT_NEAR(sineGainDb(rig, 4000.0), 0.75 * -8.0 - 3.0, 0.05);
    std::array<float, 28> const& designed = rig.module().sections().designedGains();
    // Designed gains include the amount but not the level: 0.75 × 6 = 4.5 for b250 at index 9.
    EXPECT_EQ(designed[9], 4.5f);
    EXPECT_EQ(designed[21], -6.0f);
}

TEST(MatchEq, MovingOneBandRedesignsOnlyThatBand) {
    // The last argument must be the table index of the moved id: b2k is row 18.
    kv::test::expectOnlyTheMovedBandRedesigned<MatchEq>({{"b100", 5.0f}, {"b8k", -3.0f}}, "b2k", 18);
}

TEST(MatchEq, AfterAResetTheFirstFrameHasTheCurrentCurve) {
    // The callback runs on two rigs, one before prepare and one already running, so it only sets
    // parameters.
    kv::test::expectResetStartsFromTheCurrentCurve<MatchEq>([](ModuleRig<MatchEq>& rig) {
        rig.set("b500", 9.0f);
        rig.set("amount", 0.7f);
    });
}

TEST(MatchEq, OutputDoesNotDependOnBlockSize) {
    kv::test::expectSameOutputForAnyBlockSize<MatchEq>(
        [](ModuleRig<MatchEq>& rig) {
            // Gains cycle through -3 to +3 dB, so neighbouring bands differ and most filters are
            // active.
            for (std::size_t b = 0; b < 28; ++b) rig.set(bands[b].id, static_cast<float>(b % 7) - 3.0f);
            rig.set("amount", 0.8f);
        },
        Channels{kv::test::noise(4800, 1), kv::test::noise(4800, 2)});
}

}  // namespace
