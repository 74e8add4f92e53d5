// The feedback suppressor and its howl detection: the analysis geometry per rate, a
// howl that grows smoothly caught and cut in 6 dB steps, released after the release
// time and cut again at once when it returns, and the signals it must never notch.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Measures.h"
#include "ModuleRig.h"
#include "Signals.h"
#include "kv/modules/input/FeedbackSuppressor.h"

namespace {

using kv::modules::FeedbackSuppressor;
using SuppressorRig = kv::test::ModuleRig<FeedbackSuppressor>;

using kv::test::rate;
constexpr double howlHz = 1000.0;

std::size_t seconds(double s) {
    return static_cast<std::size_t>(s * rate);
}

/// A tone whose level (dB re full scale) follows `levelDb(t)`, over faint hiss.
template <typename Level>
std::vector<float> tone(double hz, std::size_t frames, Level levelDb, double startPhase = 0.0) {
    auto x = kv::test::gaussianNoise(frames, 1e-5, 3);
    for (std::size_t i = 0; i < frames; ++i) {
        double const t = static_cast<double>(i) / rate;
        x[i] += static_cast<float>(std::pow(10.0, levelDb(t) / 20.0) *
                                   std::sin(2.0 * std::numbers::pi * hz * t + startPhase));
    }
    return x;
}

/// A howl: rising 200 dB/s from -60 dB to -14 dB, then held there.
std::vector<float> howl(std::size_t frames) {
    return tone(howlHz, frames, [](double t) { return std::min(-14.0, -60.0 + 200.0 * t); });
}

TEST(FeedbackSuppressor, AnalysisGeometryPerRate) {
    struct Case {
        double rate;
        std::uint64_t factor, frame, hop, lowest, highest, rows;
        std::array<std::uint64_t, 9> counts;
        float stepLimit;
    };
    Case const cases[] = {
        {48000, 1, 2048, 512, 6, 341, 96, {5, 10, 20, 43, 95, 5, 12, 6, 938}, 12.8f},
        {44100, 1, 2048, 512, 6, 371, 88, {5, 10, 18, 40, 87, 5, 11, 5, 861}, 13.932f},
        {96000, 2, 2048, 512, 6, 341, 96, {5, 10, 20, 43, 95, 5, 12, 6, 938}, 12.8f},
        {32000, 1, 1024, 256, 6, 256, 127, {7, 14, 26, 57, 126, 7, 16, 8, 1250}, 9.6f},
    };
    for (Case const& c : cases) {
        SuppressorRig rig(c.rate, 512, 1, 1, kv::test::Buffers::split);
        rig.prepare();
        FeedbackSuppressor& f = rig.module();
        EXPECT_EQ(f.decimation(), c.factor) << c.rate;
        EXPECT_EQ(f.frameSize(), c.frame) << c.rate;
        EXPECT_EQ(f.hopLength(), c.hop) << c.rate;
        EXPECT_EQ(f.lowestAnalysedBin(), c.lowest) << c.rate;
        EXPECT_EQ(f.highestAnalysedBin(), c.highest) << c.rate;
        EXPECT_EQ(f.historyRows(), c.rows) << c.rate;
        for (std::size_t i = 0; i < 9; ++i)
            EXPECT_EQ(f.frameCount(i), c.counts[i]) << c.rate << " count " << i;
        EXPECT_NEAR(f.stepLimitDb(), c.stepLimit, 1e-3) << c.rate;
    }
    EXPECT_NEAR(SuppressorRig(48000).module().binHz(), 23.4375, 1e-9);
}

TEST(FeedbackSuppressor, ANeverGrowingOrImpureToneIsNeverNotched) {
    struct Case {
        char const* what;
        std::vector<float> signal;
    };
    std::size_t const frames = seconds(3.0);
    auto impure = howl(frames);
    auto const second =
        tone(2 * howlHz, frames, [](double t) { return std::min(-14.0, -60.0 + 200.0 * t) - 6.0; });
    for (std::size_t i = 0; i < frames; ++i) impure[i] += second[i];
    Case const cases[] = {
        {"steady loud sine", tone(howlHz, frames, [](double) { return -6.0; })},
        {"one jump past the step limit",
         tone(howlHz, frames, [](double t) { return t < 0.5 ? -60.0 : -14.0; })},
        {"rising with a second harmonic 6 dB under it", impure},
        {"hiss", kv::test::gaussianNoise(frames, 0.01, 4)},
    };
    for (Case const& c : cases) {
        SuppressorRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
        rig.prepare();
        auto const y = rig.renderMono(c.signal, 64);
        EXPECT_EQ(rig.module().activeNotchCount(), 0u) << c.what;
        for (std::size_t i = 0; i < frames; ++i) ASSERT_EQ(y[i], c.signal[i]) << c.what << " at " << i;
    }
}

TEST(FeedbackSuppressor, CatchesAGrowingHowlAndCutsItInSixDbSteps) {
    for (float const depth : {30.0f, 40.0f}) {
        SuppressorRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
        rig.prepare();
        rig.set("depth", depth);
        auto const x = howl(seconds(1.5));
        std::vector<float> y;
        float deepestBeforeFirstStep = 0.0f;
        std::size_t armedAt = 0;
        for (std::size_t at = 0; at < x.size(); at += 64) {
            std::vector<float> const part(x.begin() + static_cast<std::ptrdiff_t>(at),
                                          x.begin() + static_cast<std::ptrdiff_t>(at + 64));
            auto const out = rig.renderMono(part, 64);
            y.insert(y.end(), out.begin(), out.end());
            if (armedAt == 0 && rig.module().notchHz(0) > 0.0f) armedAt = at;
            if (armedAt != 0 && at < armedAt + seconds(0.055))
                deepestBeforeFirstStep = std::max(deepestBeforeFirstStep, rig.module().notchDepthDb(0));
        }
        ASSERT_GT(armedAt, 0u) << depth;
        // Caught while still rising (it tops out 0.23 s in), in one slot, at the tone.
        EXPECT_LT(armedAt, seconds(0.23)) << depth;
        EXPECT_NEAR(rig.module().notchHz(0), howlHz, 23.4375 / 2) << depth;
        EXPECT_EQ(rig.module().notchHz(1), 0.0f);
        // Armed at 12 dB, then 6 dB deeper every 60 ms up to Depth.
        EXPECT_GT(deepestBeforeFirstStep, 9.0f) << depth;
        EXPECT_LE(deepestBeforeFirstStep, 12.0f) << depth;
        EXPECT_NEAR(rig.module().notchDepthDb(0), depth, 0.1) << depth;
        EXPECT_EQ(rig.read()[0], 1.0f);
        // The howl leaves the output that much quieter.
        double const cut =
            20.0 * std::log10(kv::test::toneAmplitude(x, howlHz, rate, seconds(1.0), seconds(1.5)) /
                              kv::test::toneAmplitude(y, howlHz, rate, seconds(1.0), seconds(1.5)));
        EXPECT_NEAR(cut, depth, 1.5) << depth;
    }
}

TEST(FeedbackSuppressor, ReleasesAGoneHowlAndCutsItAgainWhenItReturns) {
    SuppressorRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
    rig.prepare();
    rig.renderMono(howl(seconds(1.0)), 64);
    ASSERT_NEAR(rig.module().notchDepthDb(0), 30.0f, 0.1f);
    // Gone: the notch holds for the release time (1.5 s, counted once the howl has left
    // the 43 ms frame), then fades out with a 20 ms time constant.
    rig.renderMono(kv::test::gaussianNoise(seconds(1.4), 1e-5, 6), 64);
    EXPECT_NEAR(rig.module().notchDepthDb(0), 30.0f, 0.1f);
    EXPECT_EQ(rig.read()[0], 1.0f);
    rig.renderMono(kv::test::gaussianNoise(seconds(0.5), 1e-5, 7), 64);
    EXPECT_EQ(rig.read()[0], 0.0f);
    EXPECT_EQ(rig.module().notchHz(0), 0.0f);
    // It climbs back within ten seconds: cut again at once at its former depth.
    rig.renderMono(kv::test::gaussianNoise(seconds(2.0), 1e-5, 8), 64);
    auto const back = howl(seconds(0.4));
    std::vector<float> const rising(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(seconds(0.2)));
    rig.renderMono(rising, 64);
    EXPECT_NEAR(rig.module().notchHz(0), howlHz, 23.4375 / 2);
    rig.renderMono(std::vector<float>(back.begin() + static_cast<std::ptrdiff_t>(seconds(0.2)), back.end()),
                   64);
    EXPECT_NEAR(rig.module().notchDepthDb(0), 30.0f, 0.2f);
}

}  // namespace
