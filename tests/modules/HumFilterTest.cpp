// The hum filter: model size per rate, learning a hum with harmonics in the silences and
// subtracting it also under notes, tracking a drifting fundamental, and judging the mains.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Measures.h"
#include "ModuleRig.h"
#include "Signals.h"
#include "kv/modules/input/HumFilter.h"

namespace {

using kv::modules::HumFilter;
using HumRig = kv::test::ModuleRig<HumFilter>;

using kv::test::rate;

/// A hum of fundamental `hz` with three harmonics (mean square 0.001525, -28.2 dB) over a
/// hiss floor of mean square 1e-6 (-60 dB).
std::vector<float> hum(double hz, std::size_t frames, double hissRms = 1e-3) {
    std::vector<float> x = kv::test::gaussianNoise(frames, hissRms, 7);
    double const amplitudes[] = {0.05, 0.02, 0.01, 0.005};
    int const harmonics[] = {1, 2, 3, 5};
    for (int k = 0; k < 4; ++k) {
        auto const partial = kv::test::sine(hz * harmonics[k], rate, frames, amplitudes[k], 0.3 * k);
        for (std::size_t i = 0; i < frames; ++i) x[i] += partial[i];
    }
    return x;
}

TEST(HumFilter, ModelSizePerRateAndMains) {
    struct Case {
        double rate;
        float mains;
        std::uint64_t harmonics;
    };
    // 0.45 x rate / (mains + 1), cut to 1..40.
    Case const cases[] = {{48000, 50, 40}, {44100, 60, 40}, {1000, 50, 8}, {1000, 60, 7}, {200, 50, 1}};
    for (Case const& c : cases) {
        HumRig rig(c.rate, 512, 1, 1, kv::test::Buffers::split);
        rig.prepare();
        rig.set("detect", 0);
        rig.set("mains", c.mains);
        rig.instance.reset();
        EXPECT_EQ(rig.module().harmonicCount(), c.harmonics) << c.rate << " Hz rate, mains " << c.mains;
        EXPECT_EQ(rig.module().mainsInUse(), static_cast<int>(c.mains));
        EXPECT_NEAR(rig.module().trackedMainsHz(), c.mains, 1e-9);
    }
}

TEST(HumFilter, RemovesAHumTowardTheHissAndReportsIt) {
    // Played at 50 and at 60 Hz with "mains" left at 50: with detect on, the filter must
    // hear which mains it is and work there.
    struct Case {
        double hz;
        float heard;
    };
    for (Case const c : {Case{50.0, 1.0f}, Case{60.0, 2.0f}}) {
        HumRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
        rig.prepare();
        auto const x = hum(c.hz, static_cast<std::size_t>(4 * rate));
        auto const y = rig.renderMono(x, 64);
        std::size_t const lastSecond = static_cast<std::size_t>(3 * rate);
        EXPECT_NEAR(kv::test::levelDb(x, lastSecond, x.size()), -28.2, 0.3);
        // Within 3 dB of the -60 dB hiss: the hum itself is gone.
        EXPECT_LT(kv::test::levelDb(y, lastSecond, y.size()), -57.0) << c.hz << " Hz";
        auto const readings = rig.read();
        EXPECT_EQ(readings[0], c.heard) << c.hz << " Hz";
        // The mean square of the modelled hum.
        EXPECT_NEAR(readings[1], -28.2, 0.5) << c.hz << " Hz";
        EXPECT_EQ(rig.module().mainsInUse(), static_cast<int>(c.hz));
    }
}

TEST(HumFilter, WithDetectOffKeepsTheChosenMains) {
    HumRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
    rig.prepare();
    rig.set("detect", 0);
    auto const x = hum(60.0, static_cast<std::size_t>(2 * rate));
    auto const y = rig.renderMono(x, 512);
    EXPECT_EQ(rig.read()[0], 0.0f);
    EXPECT_EQ(rig.module().mainsInUse(), 50);
    // A 50 Hz model learns nothing useful from a 60 Hz hum.
    std::size_t const from = static_cast<std::size_t>(rate);
    EXPECT_GT(kv::test::levelDb(y, from, y.size()), -32.0);
}

TEST(HumFilter, SubtractsTheHumUnderANote) {
    HumRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
    rig.prepare();
    std::size_t const learn = static_cast<std::size_t>(3 * rate);
    std::size_t const frames = learn + static_cast<std::size_t>(rate);
    auto const background = hum(50.0, frames);
    auto const note = kv::test::sine(196.0, rate, frames, 0.3);
    std::vector<float> x = background;
    std::vector<float> clean(frames);
    auto const hiss = kv::test::gaussianNoise(frames, 1e-3, 7);
    for (std::size_t i = learn; i < frames; ++i) {
        x[i] += note[i];
        clean[i] = note[i] + hiss[i];
    }
    auto const y = rig.renderMono(x, 64);
    // Under the note the output is the note and the hiss: the hum (-28 dB) is at least
    // 25 dB down.
    EXPECT_LT(kv::test::differenceDb(y, clean, learn, frames), -53.0);
    EXPECT_NEAR(rig.read()[1], -28.2, 1.0);
}

TEST(HumFilter, TracksADriftingFundamentalWithinOneHertz) {
    struct Case {
        double hz;
        double tracked;
    };
    for (Case const c : {Case{50.6, 50.6}, Case{51.5, 51.0}, Case{49.7, 49.7}}) {
        HumRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
        rig.prepare();
        rig.set("detect", 0);
        rig.renderMono(hum(c.hz, static_cast<std::size_t>(8 * rate)), 512);
        EXPECT_NEAR(rig.module().trackedMainsHz(), c.tracked, 0.05) << c.hz << " Hz";
    }
}

TEST(HumFilter, AChangeOfMainsRestartsTheModelThere) {
    HumRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
    rig.prepare();
    rig.set("detect", 0);
    rig.renderMono(hum(50.0, static_cast<std::size_t>(2 * rate)), 64);
    EXPECT_GT(rig.read()[1], -30.0f);
    rig.set("mains", 60);
    // The subtraction fades out within 5 ms (240 samples), then the model restarts empty.
    rig.renderMono(std::vector<float>(256, 0.0f), 256);
    EXPECT_EQ(rig.module().mainsInUse(), 60);
    EXPECT_NEAR(rig.module().trackedMainsHz(), 60.0, 1e-9);
}

TEST(HumFilter, SilenceStaysSilentAndReadsNothing) {
    HumRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
    rig.prepare();
    auto const y = rig.renderMono(std::vector<float>(static_cast<std::size_t>(rate), 0.0f), 64);
    for (float v : y) ASSERT_EQ(v, 0.0f);
    auto const readings = rig.read();
    EXPECT_EQ(readings[0], 0.0f);
    EXPECT_EQ(readings[1], -100.0f);
}

}  // namespace
