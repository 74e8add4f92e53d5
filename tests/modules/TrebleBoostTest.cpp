#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "PedalMeasure.h"
#include "kv/modules/drive/TrebleBoost.h"

namespace {

using kv::test::Complex;

/// The stage's parts at a boost and tone setting: germanium PNP (Is 5e-7 A, β 90),
/// 470 k / 68 k, 3.9 kΩ emitter bypassed by 22 µF behind the boost's series resistor,
/// the input capacitor 47 nF × (2.2/47)^tone.
kv::test::StageParts partsAt(double boost, double tone) {
    kv::test::StageParts parts{.inputCap = 47e-9 * std::pow(2.2 / 47.0, tone / 10.0), .emitterCap = 22e-6};
    // re + R moves geometrically from 3900 + re to 22 + re.
    kv::test::StageRest const rest = kv::test::restOf(parts);
    double const re = 0.0259 / ((91.0 / 90.0) * (9.0 - rest.collectorVoltage) / 10e3);
    double const r = (3900.0 + re) * std::pow((22.0 + re) / (3900.0 + re), boost / 10.0) - re;
    parts.emitterCapResistor = r >= 0.999999999 * 3900.0 ? 1e9 : kv::test::seriesFor(r);
    return parts;
}

/// The pedal's small-signal gain at 48 kHz (circuit at 192 kHz): the stage, the 12 kHz
/// low-pass, the circuit's 0.5, the 20 Hz high-pass and the -14.5 dB trim.
double expectedGainDb(double boost, double tone, double f) {
    double const fs = 192000.0;
    Complex const h = -kv::test::stageGainAt(partsAt(boost, tone), f) * kv::test::lowPassAt(f, 12000.0, fs) *
                      0.5 * kv::test::highPassAt(f, 20.0, fs) * kv::test::fromDb(-14.5);
    return kv::test::toDb(std::abs(h));
}

struct GainCase {
    double boost, tone, frequencyHz;
};

TEST(TrebleBoost, SmallSignalsFollowTheStageFedThroughItsSmallCapacitor) {
    GainCase const cases[] = {
        {5, 5, 1000},   {5, 5, 150},   {5, 5, 5000},   // 10.2 nF: the bass rolls off
        {0, 5, 1000},   {10, 5, 1000},                 // emitter 3.9 kΩ … 22 Ω for signals
        {5, 0, 150},    {5, 10, 150},  {5, 10, 5000},  // 47 nF … 2.2 nF
        {10, 10, 8000},
    };
    for (GainCase const& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "boost " << c.boost << ", tone " << c.tone << ", " << c.frequencyHz << " Hz");
        kv::test::Pedal<kv::modules::TrebleBoost> pedal;
        pedal.set("boost", static_cast<float>(c.boost)).set("tone", static_cast<float>(c.tone)).reset();
        // Small enough for the high-gain settings to stay clear of the rails.
        double const amplitude = c.boost >= 10 ? 2e-5 : 2e-4;
        EXPECT_NEAR(pedal.gainDb(c.frequencyHz, amplitude), expectedGainDb(c.boost, c.tone, c.frequencyHz),
                    0.2);
    }
}

TEST(TrebleBoost, ASmallerInputCapacitorCutsBassButKeepsTreble) {
    kv::test::Pedal<kv::modules::TrebleBoost> wide, narrow;
    wide.set("tone", 0.0f).reset();
    narrow.set("tone", 10.0f).reset();
    EXPECT_LT(narrow.gainDb(100, 2e-4), wide.gainDb(100, 2e-4) - 15.0);
    EXPECT_NEAR(narrow.gainDb(8000, 2e-4), wide.gainDb(8000, 2e-4), 1.5);
}

// The boost knob's two ends: the full 3.9 kΩ in the emitter, and 22 Ω for signals, seen
// in the circuit's own numbers and in the gain they give.
TEST(TrebleBoost, BoostMovesTheEmitterResistanceForSignalsFromNominalToSmallest) {
    kv::modules::drive::TrebleBoostCircuit circuit;
    circuit.prepare(192000.0, kv::dsp::circuit::shipping);
    double const re = circuit.restEmitterResistance();
    kv::test::StageRest const rest = kv::test::restOf(partsAt(5, 5));
    EXPECT_NEAR(re, 0.0259 / rest.emitterCurrent, 0.01 * re);
    circuit.set({0.0, 0.5});
    EXPECT_EQ(circuit.transistorStage().emitterCapResistor, 1e9);
    circuit.set({1.0, 0.5});
    EXPECT_NEAR(circuit.transistorStage().emitterCapResistor, kv::test::seriesFor(22.0), 1e-6);
    circuit.set({1.0, 0.0});
    EXPECT_NEAR(circuit.transistorStage().inputCap, 47e-9, 1e-15);
    circuit.set({1.0, 0.5});
    EXPECT_NEAR(circuit.transistorStage().inputCap, 1.0168579055108928e-8, 1e-15);
}

}  // namespace
