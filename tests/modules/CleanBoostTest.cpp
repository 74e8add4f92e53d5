#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "PedalMeasure.h"
#include "kv/modules/drive/CleanBoost.h"

namespace {

using kv::test::Complex;

// The stage from its component values: 100 k / 10 k divider, 10 k collector, 300 Ω
// unbypassed emitter, 0.47 µF in, silicon (Is 1e-14 A, β 200).
kv::test::StageParts const stageParts{.biasTop = 100e3,
                                      .biasBottom = 10e3,
                                      .emitter = 300.0,
                                      .inputCap = 0.47e-6,
                                      .saturationCurrent = 1e-14,
                                      .beta = 200.0};

/// The pedal's small-signal gain at 48 kHz (circuit at 192 kHz): the stage, the 16 kHz
/// low-pass, the boost law (-29 dB … -8 dB), the treble shelf (±6 dB, corner 1800·√G),
/// the 10 Hz high-pass and the -8.8 dB trim.
double expectedBoostGainDb(double boost, double tone, double f) {
    double const fs = 192000.0;
    double const boostGain = 0.4 * std::pow(10.0, -21.0 * (1.0 - boost / 10.0) / 20.0);
    double const g = std::pow(10.0, (2.0 * tone / 10.0 - 1.0) * 6.0 / 20.0);
    Complex const l = kv::test::lowPassAt(f, 1800.0 * std::sqrt(g), fs);
    Complex const shelf = l + g * (1.0 - l);
    Complex const h = -kv::test::stageGainAt(stageParts, f) * kv::test::lowPassAt(f, 16000.0, fs) *
                      boostGain * shelf * kv::test::highPassAt(f, 10.0, fs) * kv::test::fromDb(-8.8);
    return kv::test::toDb(std::abs(h));
}

struct BoostCase {
    double boost, tone, frequencyHz;
};

TEST(CleanBoost, SmallSignalsPassWithTheStagesGainTimesTheBoostGain) {
    BoostCase const cases[] = {
        {5, 5, 1000},  {10, 5, 1000}, {0, 5, 1000}, {5, 5, 100},    // the boost law; flat tone
        {5, 10, 6000}, {5, 0, 6000},  {5, 10, 300}, {10, 0, 3000},  // the shelf either way
        {5, 5, 30},                                                 // input capacitor and high-pass
    };
    for (BoostCase const& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "boost " << c.boost << ", tone " << c.tone << ", " << c.frequencyHz << " Hz");
        kv::test::Pedal<kv::modules::CleanBoost> pedal;
        pedal.set("boost", static_cast<float>(c.boost)).set("tone", static_cast<float>(c.tone)).reset();
        EXPECT_NEAR(pedal.gainDb(c.frequencyHz, 1e-3), expectedBoostGainDb(c.boost, c.tone, c.frequencyHz),
                    0.15);
    }
    // The stage alone gives about 29 dB; the pedal at boost 5 about +2 dB overall.
    EXPECT_NEAR(kv::test::toDb(std::abs(kv::test::stageGainAt(stageParts, 1000))), 29.0, 1.0);
}

TEST(CleanBoost, LevelMovesTheOutputByItsDecibels) {
    kv::test::Pedal<kv::modules::CleanBoost> quiet, loud;
    quiet.set("level", -24.0f).reset();
    loud.set("level", 12.0f).reset();
    EXPECT_NEAR(loud.gainDb(1000, 1e-3) - quiet.gainDb(1000, 1e-3), 36.0, 0.01);
}

// Driven hard, the stage rounds off against its rails before the boost gain: the boost
// knob scales the clipped wave but does not change its shape.
TEST(CleanBoost, TheBoostKnobChangesTheLevelButNotTheClipping) {
    kv::test::Pedal<kv::modules::CleanBoost> low, high;
    low.set("boost", 0.0f).reset();
    high.set("boost", 10.0f).reset();
    std::vector<float> const in = kv::test::sine(200.0, low.spec.sampleRate, 24000, 0.5);
    std::vector<float> const a = low.render(in), b = high.render(in);
    std::vector<double> x(a.begin() + 12000, a.end()), y(b.begin() + 12000, b.end());
    double const ratio = kv::test::fromDb(21.0);
    double worst = 0.0, peak = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        worst = std::max(worst, std::abs(y[i] - ratio * x[i]));
        peak = std::max(peak, std::abs(y[i]));
    }
    EXPECT_LT(worst, 1e-4 * peak);
    // It does clip: the third harmonic is within 40 dB of the fundamental, where a clean
    // stage would leave it far below.
    double const fundamental = std::abs(kv::test::toneAt(y, 200.0, 48000.0));
    double const third = std::abs(kv::test::toneAt(y, 600.0, 48000.0));
    double const second = std::abs(kv::test::toneAt(y, 400.0, 48000.0));
    EXPECT_GT(std::max(second, third), fundamental * 0.01);
    // The rails hold the swing: at small signal this input would come out at about
    // 0.5 × 10^(31/20) ≈ 18 at boost 10.
    EXPECT_LT(peak, 3.0);
}

}  // namespace
