/*
 * Checks an equaliser's curve, its transitions and the 48-band spectrum it reports. Tests of a
 * settled curve make their settings before prepare, while those of fades and glides change a
 * setting on a running rig and look at samples at known times. The spectrum tests render a sine
 * long enough to fill the analysed history, then read the level in the band that holds it. Many of
 * them use 85 × 48000 / 4096, about 996.1 Hz, where a full-scale sine reads almost exactly 0 dB.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "ModuleChecks.h"
#include "kv/modules/eq/ParametricEq.h"

namespace {

using kv::modules::ParametricEq;
using kv::test::ModuleRig;
using kv::test::onChannels;
using kv::test::Channels;
using kv::test::sineGainDb;

TEST(ParametricEq, DefaultsAreTransparentBitForBit) {
    ModuleRig<ParametricEq> rig;
    rig.prepare();
    // The channels carry different noise, so swapping or mixing them would fail as well as
    // altering them.
    Channels const in{kv::test::noise(9600, 1), kv::test::noise(9600, 2)};
    EXPECT_EQ(rig.render(in, 64), in);
}

// Parameters that a case doesn't list keep their defaults, so a case that sets only a gain also
// checks the default frequency of that band.
struct SectionCase {
    std::vector<std::pair<char const*, float>> settings;
    double probeHz, expectedDb, tolerance;
};

class ParametricEqSection : public testing::TestWithParam<SectionCase> {};

TEST_P(ParametricEqSection, ShapesItsBand) {
    SectionCase const& c = GetParam();
    ModuleRig<ParametricEq> rig;
    for (auto const& [id, value] : c.settings) rig.set(id, value);
    // Preparing after the settings makes the measurement start on the final curve rather than
    // during a glide towards it.
    rig.prepare();
    EXPECT_NEAR(sineGainDb(rig, c.probeHz), c.expectedDb, c.tolerance);
}

// The cuts follow a second-order Butterworth slope: at the corner the power is halved, -3.01 dB,
// and an octave below it, 40 Hz for 80, the power is 1 / (1 + 2^4) = 1/17, or -12.3 dB.
INSTANTIATE_TEST_SUITE_P(
    Bands, ParametricEqSection,
    testing::Values(
        SectionCase{{{"mid1Gain", 12.0f}}, 500.0, 12.0, 0.05},
        SectionCase{{{"mid1Gain", 12.0f}, {"mid1Freq", 1200.0f}, {"mid1Q", 4.0f}}, 1200.0, 12.0, 0.05},
        SectionCase{{{"mid2Gain", -9.0f}}, 2500.0, -9.0, 0.05},
        SectionCase{{{"lowGain", 6.0f}}, 100.0, 3.0, 0.05},  // a shelf is halfway at its frequency
        SectionCase{{{"lowGain", 6.0f}}, 25.0, 6.0, 0.3},
        SectionCase{{{"highGain", -6.0f}}, 6000.0, -3.0, 0.05},
        SectionCase{{{"lowCutOn", 1.0f}}, 80.0, -3.01, 0.05},
        SectionCase{{{"lowCutOn", 1.0f}}, 40.0, -12.3, 0.2},
        SectionCase{{{"highCutOn", 1.0f}}, 12000.0, -3.01, 0.05},
        SectionCase{{{"lowCut", 400.0f}}, 200.0, 0.0, 1e-6}));  // a switched-off cut

// DC through a settled high-pass comes out as nothing, so with the cut blended in by
// weight w the output is 1 − w: the output shows the fade itself.
TEST(ParametricEq, SwitchingTheLowCutFadesItOverTwentyMilliseconds) {
    ModuleRig<ParametricEq> rig;
    rig.prepare();
    rig.render(onChannels(std::vector<float>(48000, 1.0f)));
    rig.set("lowCutOn", 1.0f);
    Channels const on = rig.render(onChannels(std::vector<float>(1920, 1.0f)), 64);
    // The fade lasts 960 samples, so index 479 is its 480th sample with weight 480/960 = 0.5, and
    // index 959 completes it. The block runs on to 1920 samples, so the fade back starts from a
    // fully engaged cut.
    EXPECT_NEAR(on[0][479], 0.5f, 1e-3f);
    EXPECT_NEAR(on[0][959], 0.0f, 1e-3f);
    rig.set("lowCutOn", 0.0f);
    Channels const off = rig.render(onChannels(std::vector<float>(1920, 1.0f)), 64);
    EXPECT_NEAR(off[0][479], 0.5f, 1e-3f);
    EXPECT_NEAR(off[0][959], 1.0f, 1e-3f);
}

// One setting is a band gain and the other a switch that takes 20 ms to fade in while running; a
// reset has to skip both transitions.
TEST(ParametricEq, AfterAResetTheFirstFrameHasTheCurrentCurve) {
    kv::test::expectResetStartsFromTheCurrentCurve<ParametricEq>([](ModuleRig<ParametricEq>& rig) {
        rig.set("mid1Gain", 9.0f);
        rig.set("lowCutOn", 1.0f);
    });
}

// A frequency jump moves over the 50 ms smoothing: halfway through, a 2 kHz probe that
// the mid band is moving onto is boosted part of the way, and fully once it has arrived.
TEST(ParametricEq, AFrequencyJumpGlidesOverTheSmoothing) {
    ModuleRig<ParametricEq> rig;
    rig.set("mid1Gain", 12.0f);
    rig.prepare();
    rig.set("mid1Freq", 2000.0f);
    Channels const out = rig.render(onChannels(kv::test::sine(2000.0, 48000.0, 9600)), 64);
    // The largest sample stands for the amplitude, since 2 kHz has 24 samples a cycle and one
    // lands on each crest. This window covers about 4 to 8 ms of the 50 ms glide; the later one
    // starts at 100 ms, well after it ends.
    double const early = kv::test::toDb(*std::max_element(out[0].begin() + 200, out[0].begin() + 400));
    double const late = kv::test::toDb(*std::max_element(out[0].begin() + 4800, out[0].end()));
    EXPECT_LT(early, 6.0);
    EXPECT_NEAR(late, 12.0, 0.1);
}

std::vector<float> readSpectrum(ModuleRig<ParametricEq>& rig) {
    return rig.read();
}

/// The band of the spectrum reading that holds `hz`: bands split 20 Hz to 20 kHz evenly on
/// a log scale.
std::size_t bandOf(double hz) {
    // For 1000 Hz this is ln 50 / ln 1000 × 48 = 27.18, so band 27. The argument must be at least
    // 20 and below 20000: 20 kHz itself gives 48, one past the last band, and lower values go
    // negative before the unsigned cast.
    return static_cast<std::size_t>(std::floor(std::log(hz / 20.0) / std::log(1000.0) * 48.0));
}

TEST(ParametricEq, SilenceReadsMinusOneHundredAndTwentyInEveryBand) {
    ModuleRig<ParametricEq> rig;
    rig.prepare();
    rig.render(onChannels(std::vector<float>(4096, 0.0f)));
    // The floor keeps silence finite, where a plain logarithm of zero would give minus infinity.
    EXPECT_EQ(readSpectrum(rig), std::vector<float>(48, -120.0f));
}

TEST(ParametricEq, AFullScaleSineReadsAboutZeroInItsBandAndFarLessElsewhere) {
    struct Case {
        double hz, tolerance;
    };
    // 85 × 48000 / 4096 sits at a bin centre; 1000 Hz between two bins.
    for (Case const c : {Case{85.0 * 48000.0 / 4096.0, 0.01}, Case{1000.0, 1.5}, Case{5000.0, 1.5}}) {
        SCOPED_TRACE(c.hz);
        ModuleRig<ParametricEq> rig;
        rig.prepare();
        rig.render(onChannels(kv::test::sine(c.hz, 48000.0, 8192)));
        std::vector<float> const spectrum = readSpectrum(rig);
        std::size_t const band = bandOf(c.hz);
        EXPECT_NEAR(spectrum[band], 0.0, c.tolerance);
        // Six bands on each side are exempt because the sine's energy spreads around its peak;
        // that is a frequency factor of 1000^(6/48), about 2.4. Adding 6 to k instead of
        // subtracting it from band avoids unsigned wrap-around.
        for (std::size_t k = 0; k < 48; ++k)
            if (k + 6 < band || k > band + 6) {
                EXPECT_LT(spectrum[k], -60.0f) << "band " << k;
            }
    }
}

TEST(ParametricEq, TheSpectrumIsOfTheOutputAndTheMeanOfTheChannels) {
    double const hz = 85.0 * 48000.0 / 4096.0;
    ModuleRig<ParametricEq> rig;
    rig.set("mid1Freq", static_cast<float>(hz));
    rig.set("mid1Gain", -12.0f);
    rig.prepare();
    std::vector<float> const sine = kv::test::sine(hz, 48000.0, 8192);
    rig.render({sine, std::vector<float>(8192, 0.0f)});
    // The silent second channel halves the mean, which is -6.02 dB, and the band centred on the
    // sine takes off 12 dB. A spectrum of the input would read only -6.02.
    EXPECT_NEAR(readSpectrum(rig)[bandOf(hz)], -12.0 - 6.02, 0.05);
}

// The page reads while the audio thread writes the history: a reading may mix
// neighbouring blocks of a steady sine, which still reads as that sine.
TEST(ParametricEq, ReadingsWhileTheAudioThreadRunsStayWhole) {
    double const hz = 85.0 * 48000.0 / 4096.0;
    ModuleRig<ParametricEq> rig;
    rig.prepare();
    // These 8192 samples hold exactly 170 cycles, so repeated renders join without a phase jump.
    std::vector<float> const sine = kv::test::sine(hz, 48000.0, 8192);
    // Filling the history before the thread starts keeps the first readings from seeing silence.
    rig.render(onChannels(sine));
    std::atomic<bool> done{false};
    std::thread audio([&] {
        for (int i = 0; i < 20; ++i) rig.render(onChannels(sine), 64);
        done = true;
    });
    int readings = 0;
    while (!done) {
        std::vector<float> const spectrum = readSpectrum(rig);
        ++readings;
        ASSERT_NEAR(spectrum[bandOf(hz)], 0.0, 1.0) << "reading " << readings;
        // Written as a true range test, this also fails on NaN, for which both comparisons are
        // false.
        for (float v : spectrum) ASSERT_TRUE(v >= -120.0f && v <= 1.0f) << v;
    }
    audio.join();
}

TEST(ParametricEq, ReadWritesFortyEightValuesOnlyIntoALargeEnoughSpan) {
    // One value more than the 48 bands: the last must keep its 5.0, which shows that nothing is
    // written past the end.
    std::vector<float> values(49, 5.0f);
    kv::ModuleInstanceOf<ParametricEq> unprepared;
    unprepared.moduleObject().read(values);
    EXPECT_EQ(values, std::vector<float>(49, 5.0f)) << "nothing before prepare";

    ModuleRig<ParametricEq> rig;
    rig.render(onChannels(std::vector<float>(512, 0.0f)));
    // One short of 48, the span must be left wholly untouched rather than partly filled.
    std::vector<float> small(47, 5.0f);
    rig.instance.read(small);
    EXPECT_EQ(small, std::vector<float>(47, 5.0f));
    rig.instance.read(values);
    EXPECT_EQ(std::vector<float>(values.begin(), values.begin() + 48), std::vector<float>(48, -120.0f));
    EXPECT_EQ(values[48], 5.0f);
}

TEST(ParametricEq, AMonoBlockIsEqualisedAndMeasured) {
    double const hz = 85.0 * 48000.0 / 4096.0;
    ModuleRig<ParametricEq> rig(48000.0, 512, 1, 1);
    rig.prepare();
    rig.render({kv::test::sine(hz, 48000.0, 8192)});
    // Reading 0 dB shows the mean is taken over the one channel present; dividing by two would
    // give -6.02.
    EXPECT_NEAR(readSpectrum(rig)[bandOf(hz)], 0.0, 0.01);
}

// The settings must differ from the defaults, which pass the input bit for bit and would match at
// any block size.
TEST(ParametricEq, OutputDoesNotDependOnBlockSize) {
    kv::test::expectSameOutputForAnyBlockSize<ParametricEq>(
        [](ModuleRig<ParametricEq>& rig) {
            rig.set("lowCutOn", 1.0f);
            rig.set("highCutOn", 1.0f);
            rig.set("mid2Gain", 7.0f);
            rig.set("lowGain", -4.0f);
        },
        Channels{kv::test::noise(4800, 1), kv::test::noise(4800, 2)});
}

}  // namespace
