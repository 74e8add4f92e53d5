#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ModuleChecks.h"
#include "kv/modules/eq/Filter.h"

namespace {

using kv::modules::Filter;
using kv::test::ModuleRig;
using kv::test::onChannels;
using kv::test::Channels;
using kv::test::sineGainDb;

TEST(Filter, AtTheDefaultsTheOutputIsTheInputBitForBit) {
    ModuleRig<Filter> rig;
    rig.prepare();
    Channels const in{kv::test::noise(9600, 3), kv::test::noise(9600, 4)};
    EXPECT_EQ(rig.render(in, 64), in);
}

TEST(Filter, ALowCutOfTwentyAndAHalfHertzStaysOffAndAnyAboveTurnsItOn) {
    Channels const in = onChannels(kv::test::noise(4800, 5));
    ModuleRig<Filter> off;
    off.set("lowCut", 20.5f);
    off.set("highCut", 19900.0f);  // the high cut switches on only below this
    off.prepare();
    EXPECT_EQ(off.render(in), in);

    ModuleRig<Filter> on;
    on.set("lowCut", 20.6f);
    on.prepare();
    EXPECT_NE(on.render(in), in);
}

struct SlopeCase {
    char const* cut;
    float cutHz;
    float slope;  // choice index: 0 = 12 dB/oct, 1 = 24 dB/oct
    double probeHz;
    double expectedDb;
    double rate = 48000.0;
};

class FilterSlope : public testing::TestWithParam<SlopeCase> {};

// A Butterworth cut is 3 dB down at its frequency whatever its order; an octave past it
// the 12 dB/oct and 24 dB/oct slopes part. The 24 dB/oct rows fail if the two sections'
// Qs are not the fourth-order pair, the 500 Hz ones if the slope is wrong.
TEST_P(FilterSlope, CutsAtItsFrequencyWithItsSlope) {
    SlopeCase const c = GetParam();
    ModuleRig<Filter> rig(c.rate);
    rig.set(c.cut, c.cutHz);
    rig.set("slope", c.slope);
    rig.prepare();
    for (std::uint64_t channel = 0; channel < 2; ++channel)
        EXPECT_NEAR(sineGainDb(rig, c.probeHz, channel), c.expectedDb, 0.1) << "channel " << channel;
}

INSTANTIATE_TEST_SUITE_P(
    Slopes, FilterSlope,
    testing::Values(SlopeCase{"lowCut", 1000, 0, 1000, -3.01}, SlopeCase{"lowCut", 1000, 1, 1000, -3.01},
                    SlopeCase{"lowCut", 1000, 0, 500, -12.3}, SlopeCase{"lowCut", 1000, 1, 500, -24.1},
                    SlopeCase{"lowCut", 1000, 1, 4000, 0.0}, SlopeCase{"highCut", 4000, 0, 4000, -3.01},
                    SlopeCase{"highCut", 4000, 1, 4000, -3.01}, SlopeCase{"highCut", 4000, 1, 250, 0.0},
                    // Prewarped at any rate: still 3 dB down right at the corner.
                    SlopeCase{"highCut", 16000, 1, 16000, -3.01, 44100.0},
                    SlopeCase{"highCut", 16000, 0, 16000, -3.01, 96000.0},
                    SlopeCase{"lowCut", 1000, 1, 500, -24.1, 96000.0}));

// DC through a settled high-pass comes out as nothing, so with the cut's section blended
// in by weight w the output is 1 − w: the output shows the fade itself.
TEST(Filter, SwitchingACutOnFadesItInOverTwentyMilliseconds) {
    ModuleRig<Filter> rig;
    rig.prepare();
    rig.render(onChannels(std::vector<float>(48000, 1.0f)));  // the off sections settle on DC too
    rig.set("lowCut", 21.0f);
    Channels const out = rig.render(onChannels(std::vector<float>(2400, 1.0f)), 64);
    EXPECT_NEAR(out[0][0], 1.0f - 1.0f / 960.0f, 2e-3f);
    EXPECT_NEAR(out[0][479], 0.5f, 2e-3f);
    EXPECT_NEAR(out[0][959], 0.0f, 2e-3f);
    EXPECT_NEAR(out[0][2399], 0.0f, 2e-3f);
}

TEST(Filter, AfterAResetACutThatIsOnIsFullyInFromTheFirstFrame) {
    std::vector<float> impulse(64, 0.0f);
    impulse[0] = 1.0f;
    ModuleRig<Filter> rig;
    rig.set("lowCut", 200.0f);
    rig.prepare();
    Channels const first = rig.render(onChannels(impulse));
    rig.render(onChannels(kv::test::noise(4800)));
    rig.instance.reset();
    Channels const again = rig.render(onChannels(impulse));
    EXPECT_EQ(first, again);
    // Fully in: the high-pass's first impulse sample, not the dry 1.
    EXPECT_LT(first[0][0], 0.99f);
}

TEST(Filter, AMonoBlockFiltersItsOneChannel) {
    ModuleRig<Filter> rig(48000.0, 512, 1, 1);
    rig.set("lowCut", 1000.0f);
    rig.set("slope", 1.0f);
    rig.prepare();
    EXPECT_NEAR(sineGainDb(rig, 500.0), -24.1, 0.1);
}

TEST(Filter, OutputDoesNotDependOnBlockSize) {
    kv::test::expectSameOutputForAnyBlockSize<Filter>(
        [](ModuleRig<Filter>& rig) {
            rig.set("lowCut", 300.0f);
            rig.set("highCut", 3000.0f);
            rig.set("slope", 1.0f);
        },
        Channels{kv::test::noise(4800, 1), kv::test::noise(4800, 2)});
}

}  // namespace
