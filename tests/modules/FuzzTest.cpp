#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "PedalMeasure.h"
#include "kv/modules/drive/Fuzz.h"

namespace {

using kv::test::Complex;

/// The first stage: germanium PNP (Is 5e-7 A, β 90), 470 k / 68 k, 3.9 kΩ emitter
/// bypassed by 22 µF behind the fuzz knob's series resistor, 0.22 µF in.
kv::test::StageParts firstAt(double fuzz) {
    kv::test::StageParts parts{.inputCap = 0.22e-6, .emitterCap = 22e-6};
    double const re = 0.0259 / kv::test::restOf(parts).emitterCurrent;
    double const r = (3900.0 + re) * std::pow((22.0 + re) / (3900.0 + re), fuzz / 10.0) - re;
    parts.emitterCapResistor = r >= 0.999999999 * 3900.0 ? 1e9 : kv::test::seriesFor(r);
    return parts;
}

/// The second stage: β 70, 2.2 kΩ emitter fully bypassed by 22 µF, 47 nF in, its base fed
/// from p = 0.03 × 41^bias volts behind 22 kΩ.
kv::test::StageParts secondAt(double bias) {
    double const p = 0.03 * std::pow(41.0, bias / 10.0);
    return {.biasTop = 198000.0 / p,
            .biasBottom = 198000.0 / (9.0 - p),
            .emitter = 2200.0,
            .inputCap = 47e-9,
            .emitterCap = 22e-6,
            .emitterCapResistor = 0.0,
            .beta = 70.0};
}

/// The pedal's small-signal gain at 48 kHz (circuit at 384 kHz): both stages with the
/// 7 kHz low-pass between them, the 0.1 after them, the tone low-pass 1.2 kHz ×
/// (10/1.2)^tone, the 20 Hz high-pass and the -5.5 dB trim.
Complex expectedGain(double fuzz, double bias, double tone, double f) {
    double const fs = 384000.0;
    double const corner = 1200.0 * std::pow(10000.0 / 1200.0, tone / 10.0);
    return kv::test::stageGainAt(firstAt(fuzz), f) * kv::test::lowPassAt(f, 7000.0, fs) *
           kv::test::stageGainAt(secondAt(bias), f) * 0.1 * kv::test::lowPassAt(f, corner, fs) *
           kv::test::highPassAt(f, 20.0, fs) * kv::test::fromDb(-5.5);
}

struct FuzzCase {
    double fuzz, bias, tone, frequencyHz, amplitude;
};

TEST(Fuzz, SmallSignalsFollowBothStages) {
    FuzzCase const cases[] = {
        {0, 5, 10, 1000, 1e-4},  {0, 5, 10, 200, 1e-4},  // the coupling capacitors in the bass
        {10, 5, 10, 1000, 2e-6},                         // 22 Ω for signals: about 30 dB more
        {5, 5, 10, 1000, 1e-5},  {0, 10, 10, 1000, 1e-4}, {0, 0, 10, 1000, 1e-4},  // a starved second stage
        {0, 5, 0, 1200, 1e-4},   {0, 5, 5, 5000, 1e-4},  // tone corners 1.2 kHz and about 3.5 kHz
    };
    for (FuzzCase const& c : cases) {
        SCOPED_TRACE(testing::Message() << "fuzz " << c.fuzz << ", bias " << c.bias << ", tone " << c.tone
                                        << ", " << c.frequencyHz << " Hz");
        kv::test::Pedal<kv::modules::Fuzz> pedal;
        pedal.set("fuzz", static_cast<float>(c.fuzz))
            .set("bias", static_cast<float>(c.bias))
            .set("tone", static_cast<float>(c.tone))
            .reset();
        double const expected = kv::test::toDb(std::abs(expectedGain(c.fuzz, c.bias, c.tone, c.frequencyHz)));
        EXPECT_NEAR(pedal.gainDb(c.frequencyHz, c.amplitude), expected, 0.25);
    }
}

// Two inverting stages keep the input's polarity: measured on the circuit itself, where
// no oversampling filter shifts the phase.
TEST(Fuzz, TheTwoStagesKeepThePolarity) {
    kv::modules::drive::FuzzCircuit circuit;
    double const fs = 384000.0;
    circuit.prepare(fs, kv::dsp::circuit::shipping);
    circuit.set({0.0, 0.5, 1.0});
    circuit.reset();
    Complex const measured =
        kv::test::sineGain([&](double x) { return circuit.process(x); }, 1000.0, fs, 2e-4, 0.3, 0.1);
    Complex const expected = expectedGain(0, 5, 10, 1000) / kv::test::fromDb(-5.5);
    EXPECT_NEAR(std::abs(measured) / std::abs(expected), 1.0, 0.03);
    EXPECT_NEAR(std::arg(measured / expected), 0.0, 0.05);
    EXPECT_GT(std::cos(std::arg(measured)), 0.5) << "in phase with the input at 1 kHz";
}

// Bias at 0 leaves the second stage's base at 0.03 V: nearly cut off, it passes only the
// peaks of a loud signal, so a quiet note is gated off while a loud one sputters through.
TEST(Fuzz, ALowBiasGatesQuietSignals) {
    kv::test::Pedal<kv::modules::Fuzz> starved, normal;
    starved.set("bias", 0.0f).reset();
    normal.set("bias", 5.0f).reset();
    double const quiet = 1e-4, loud = 0.5;
    double const quietGap = normal.gainDb(500, quiet) - starved.gainDb(500, quiet);
    double const loudGap = normal.gainDb(500, loud) - starved.gainDb(500, loud);
    EXPECT_GT(quietGap, 20.0);
    // Loud, the peaks open it: far less of a gap.
    EXPECT_LT(loudGap, quietGap - 10.0);
}

// Turning the bias moves the second stage's rest point: the step shows at the output at
// once and drains away through the 20 Hz high-pass.
TEST(Fuzz, ABiasTurnedWhilePlayingStepsTheOutputThenDrains) {
    kv::modules::drive::FuzzCircuit circuit;
    double const fs = 384000.0;
    circuit.prepare(fs, kv::dsp::circuit::shipping);
    circuit.set({0.5, 0.5, 1.0});
    circuit.reset();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(circuit.process(0.0), 0.0);
    circuit.set({0.5, 0.8, 1.0});
    double peak = 0.0;
    for (int i = 0; i < static_cast<int>(0.005 * fs); ++i) peak = std::max(peak, circuit.process(0.0));
    // The collector (PNP: below ground) moves up at least by the change of its rest
    // voltage; at first by more, while the emitter capacitor still holds the old bias.
    double const step = 0.1 * (kv::test::restOf(secondAt(5)).collectorVoltage -
                               kv::test::restOf(secondAt(8)).collectorVoltage);
    EXPECT_GT(step, 0.1);
    EXPECT_GT(peak, 0.9 * step);
    EXPECT_LT(peak, 0.9);  // not past the 9 V supply's share
    double last = 0.0;
    for (int i = 0; i < static_cast<int>(0.5 * fs); ++i) last = circuit.process(0.0);
    EXPECT_LT(std::abs(last), 1e-3 * step);
}

TEST(Fuzz, FuzzAndBiasKnobsReachTheirDocumentedEnds) {
    kv::modules::drive::FuzzCircuit circuit;
    circuit.prepare(384000.0, kv::dsp::circuit::shipping);
    // re from the first stage's rest point, as the knob law takes it.
    double const re = circuit.restEmitterResistance();
    EXPECT_NEAR(re, 0.0259 / kv::test::restOf(firstAt(0)).emitterCurrent, 0.01 * re);
    circuit.set({0.0, 0.0, 0.5});
    EXPECT_EQ(circuit.firstStage().emitterCapResistor, 1e9);
    double const r0 = circuit.secondStage().biasTop * circuit.secondStage().biasBottom /
                      (circuit.secondStage().biasTop + circuit.secondStage().biasBottom);
    EXPECT_NEAR(r0, 22000.0, 1e-6);
    EXPECT_NEAR(9.0 * circuit.secondStage().biasBottom /
                    (circuit.secondStage().biasTop + circuit.secondStage().biasBottom),
                0.03, 1e-12);
    circuit.set({1.0, 1.0, 0.5});
    EXPECT_NEAR(circuit.firstStage().emitterCapResistor, kv::test::seriesFor(22.0), 1e-6);
    EXPECT_NEAR(9.0 * circuit.secondStage().biasBottom /
                    (circuit.secondStage().biasTop + circuit.secondStage().biasBottom),
                1.23, 1e-12);
}

}  // namespace
