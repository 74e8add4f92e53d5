/*
 * Checks a one-transistor amplifier stage against circuit theory worked out separately here: its
 * bias point, small-signal gain and phase, clipping limits, and the symmetry between its two
 * polarities. A shared table holds unprepared stages, and tests that use it copy an entry, set the
 * polarity if needed, and only then prepare the copy and feed it samples. The expected bias point
 * comes from a bisection, and the expected gain is built on top of that bias point. Stage output
 * is measured from the resting collector voltage, so silence should give zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "AudioThreadGuard.h"
#include "Bisect.h"
#include "Measures.h"
#include "kv/dsp/circuit/SoftRails.h"
#include "kv/dsp/circuit/TransistorStage.h"

namespace {

using kv::dsp::circuit::TransistorStage;

TransistorStage booster() {
    TransistorStage t;
    t.biasTop = 100e3;
    t.biasBottom = 22e3;
    t.collectorResistor = 4.7e3;
    t.emitterResistor = 1e3;
    t.inputCap = 10e-9;
    t.emitterCap = 10e-6;
    t.beta = 100;
    return t;
}

// With no emitter capacitor the whole emitter resistor stays in the signal path, which takes the
// branch of expectedGain that leaves ze purely resistive.
TransistorStage unbypassed() {
    TransistorStage t;
    t.emitterCap = 0;
    return t;
}

// The resistor in series with the emitter capacitor keeps the emitter impedance from falling to
// zero at high frequencies: there it settles at this 1 kΩ in parallel with the emitter resistor.
TransistorStage partlyBypassed() {
    TransistorStage t;
    t.emitterCapResistor = 1e3;
    return t;
}

TransistorStage saturating() {
    TransistorStage t;
    t.collectorResistor = 68e3;  // drops more than the supply leaves: the collector sits on its emitter
    return t;
}

// Takes the stage by value, so the caller's copy stays unprepared and can be prepared again at
// another rate or polarity.
TransistorStage prepared(TransistorStage t, double rate) {
    t.prepare(rate, kv::dsp::circuit::shipping);
    return t;
}

struct ExpectedRest {
    double ie, vb, ve, vc;
};

// The bias point from the divider's Thevenin equivalent and the junction law, solved by
// bisection on the emitter current.
ExpectedRest restFromTheCircuit(TransistorStage const& t) {
    // Source resistance of the divider seen from the base: for the booster, 100 kΩ in parallel
    // with 22 kΩ gives about 18.03 kΩ.
    double const rth = 1 / (1 / t.biasTop + 1 / t.biasBottom);
    double const vth = t.supply * t.biasBottom / (t.biasTop + t.biasBottom);
    // The base carries only ie / (beta + 1), so seen from the emitter the divider's resistance
    // shrinks by that factor. For the booster, 18.03 kΩ / 101 + 1 kΩ is about 1.18 kΩ.
    double const fedBy = rth / (t.beta + 1) + t.emitterResistor;
    // The bracket always holds the root: at zero current the function is -vth, and at vth / fedBy
    // the resistive terms cancel vth and leave the positive junction voltage. The function rises
    // throughout, so there is just one root.
    double const ie = kv::test::bisect(
        [&](double i) { return t.thermalVoltage * std::log1p(i / t.saturationCurrent) + i * fedBy - vth; },
        0.0, vth / fedBy);
    double const ve = ie * t.emitterResistor;
    // Only beta / (beta + 1) of the emitter current flows through the collector resistor. The
    // limits matter for the saturating stage, whose unlimited collector voltage would fall below
    // its emitter.
    double const vc = kv::dsp::circuit::softRails(t.supply - t.collectorResistor * ie * t.beta / (t.beta + 1),
                                                  ve + 0.1, t.supply, t.railKnee);
    return {ie, vth - ie * rth / (t.beta + 1), ve, vc};
}

struct StageCase {
    char const* name;
    TransistorStage stage;
};
// The order matters: the gain test picks rows 0 to 3 by index. Append new stages at the end, or
// update those indices.
StageCase const stages[] = {{"default", TransistorStage{}},
                            {"booster", booster()},
                            {"unbypassed", unbypassed()},
                            {"partly bypassed", partlyBypassed()},
                            {"saturating", saturating()}};

TEST(TransistorStage, RestsAtTheBiasPoint) {
    for (auto const& c : stages) {
        SCOPED_TRACE(c.name);
        auto const expected = restFromTheCircuit(c.stage);
        auto const rest = prepared(c.stage, 192000).restPoint();
        // The current is a small fraction of an ampere, so its tolerance is relative; the voltages
        // below use an absolute 1 nV.
        EXPECT_NEAR(rest.emitterCurrent, expected.ie, 1e-9 * expected.ie);
        EXPECT_NEAR(rest.baseVoltage, expected.vb, 1e-9);
        EXPECT_NEAR(rest.emitterVoltage, expected.ve, 1e-9);
        EXPECT_NEAR(rest.collectorVoltage, expected.vc, 1e-9);
        EXPECT_NEAR(rest.junctionVoltage, rest.baseVoltage - rest.emitterVoltage, 1e-9);
    }
    // The default stage: about 0.13 mA, with the collector near 7.7 V.
    auto const rest = prepared(TransistorStage{}, 192000).restPoint();
    EXPECT_NEAR(rest.emitterCurrent, 0.1275e-3, 0.001e-3);
    EXPECT_NEAR(rest.collectorVoltage, 7.73, 0.01);
}

TEST(TransistorStage, ZeroInputStaysAtRest) {
    for (auto const& c : stages)
        for (bool const pnp : {false, true})
            for (double const rate : {44100.0, 192000.0}) {
                SCOPED_TRACE(testing::Message() << c.name << (pnp ? " pnp" : " npn") << " at " << rate);
                auto stage = c.stage;
                stage.pnp = pnp;
                // The polarity is set before prepare, so the rest point is worked out for the
                // stage that will run.
                stage.prepare(rate, kv::dsp::circuit::shipping);
                double largest = 0.0;
                for (int i = 0; i < 20000; ++i) largest = std::max(largest, std::abs(stage.process(0.0)));
                EXPECT_LT(largest, 1e-9);
            }
}

// The fast junction path (a tabulated guess and one Newton step) against the reference
// solve, from small signals to hard clipping and cut-off, each a sweep so the capacitors
// carry history between samples.
TEST(TransistorStage, FollowsTheReferenceSolve) {
    for (auto const& c : stages)
        for (bool const pnp : {false, true})
            for (double const amplitude : {1e-3, 0.1, 3.0}) {
                SCOPED_TRACE(testing::Message() << c.name << (pnp ? " pnp " : " npn ") << amplitude << " V");
                auto fast = c.stage;
                fast.pnp = pnp;
                // Copied after the polarity is set, so the two stages differ only in the solver
                // setting given to prepare.
                auto exact = fast;
                fast.prepare(192000.0, kv::dsp::circuit::shipping);
                exact.prepare(192000.0, kv::dsp::circuit::reference);
                double worst = 0.0;
                for (int i = 0; i < 8000; ++i) {
                    // The phase grows with the square of i, so the step rises from 0.001 to about
                    // 0.017 rad per sample, a sweep from roughly 30 Hz to 520 Hz at 192 kHz.
                    double const x = amplitude * std::sin(i * (0.001 + i * 1e-6));
                    worst = std::max(worst, std::abs(fast.process(x) - exact.process(x)));
                }
                EXPECT_LT(worst, 1e-8);  // volts
            }
}

// Hybrid-π: the junction's own resistance Vt/(Ie + Is), the emitter network, the bias
// divider and the transistor's input resistance behind the coupling capacitor.
std::complex<double> expectedGain(TransistorStage const& t, double hz) {
    auto const rest = restFromTheCircuit(t);
    std::complex<double> const s{0, 2 * std::numbers::pi * hz};
    double const re = t.thermalVoltage / (rest.ie + t.saturationCurrent);
    std::complex<double> ze = t.emitterResistor;
    // Without this test a zero capacitor would put a division by zero into the impedance.
    if (t.emitterCap > 0)
        ze = 1.0 / (1.0 / t.emitterResistor + 1.0 / (t.emitterCapResistor + 1.0 / (s * t.emitterCap)));
    double const rth = 1 / (1 / t.biasTop + 1 / t.biasBottom);
    // Looking into the base, the emitter side appears (beta + 1) times larger, in parallel with
    // the divider. This is the load that the coupling capacitor drives.
    auto const zb = 1.0 / (1.0 / rth + 1.0 / ((t.beta + 1) * (re + ze)));
    auto const vb = zb / (zb + 1.0 / (s * t.inputCap));
    // The sign is negative because more base voltage means more collector current and a larger
    // drop across the collector resistor. The collector limits are not modelled, so the formula
    // suits only stages that rest well between them.
    return -t.collectorResistor * t.beta / (t.beta + 1) * vb / (re + ze);
}

TEST(TransistorStage, SmallSignalGainIsTheCircuitsGain) {
    struct Case {
        StageCase stage;
        double hz;
    };
    // The saturating stage is left out because its collector already rests against a limit, where
    // this linear gain does not apply. The 50 Hz row tests the region where the capacitors shape
    // the response.
    Case const cases[] = {{stages[0], 1000}, {stages[0], 200},  {stages[0], 10000}, {stages[1], 3000},
                          {stages[2], 1000}, {stages[3], 1000}, {stages[3], 50}};
    double const rate = 192000;
    for (auto const& c : cases)
        for (bool const pnp : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << c.stage.name << (pnp ? " pnp" : " npn") << " at " << c.hz << " Hz");
            auto stage = c.stage.stage;
            stage.pnp = pnp;
            stage.prepare(rate, kv::dsp::circuit::shipping);
            auto const gain = kv::test::sineGain([&](double x) { return stage.process(x); }, c.hz, rate, 1e-4,
                                                 c.hz < 100 ? 2.0 : 0.5, 0.1);
            // The expectation ignores polarity: mirroring both input and output leaves the
            // small-signal gain unchanged, sign included.
            auto const expected = expectedGain(c.stage.stage, c.hz);
            EXPECT_NEAR(std::abs(gain) / std::abs(expected), 1.0, 0.01)
                << "measured " << std::abs(gain) << ", expected " << std::abs(expected);
            // Taking the argument of the ratio gives the phase error directly and avoids a false
            // jump of 2π that subtracting two angles could produce. The limit is 0.01 rad, about
            // 0.6°.
            EXPECT_LT(std::abs(std::arg(gain / expected)), 0.01) << "phase";
        }
}

TEST(TransistorStage, PnpIsTheMirroredNpn) {
    for (auto const& c : stages) {
        SCOPED_TRACE(c.name);
        auto npn = prepared(c.stage, 96000);
        auto pnpStage = c.stage;
        pnpStage.pnp = true;
        pnpStage.prepare(96000, kv::dsp::circuit::shipping);
        for (int i = 0; i < 2000; ++i) {
            double const x = 2.0 * std::sin(i * 0.01) + 0.3 * std::sin(i * 0.21);
            // The match must be exact to the last bit, not merely close. The assertion stops at
            // the first difference because both stages carry state, so later samples would differ
            // as well.
            ASSERT_EQ(pnpStage.process(x), -npn.process(-x)) << i;
        }
    }
}

// Driven hard, the collector clips softly between cut-off (the supply) and saturation
// (just above the emitter).
/// Drives the stage with a 2 V, 500 Hz sine and checks that its collector runs into cut-off
/// at the supply and saturation just above the emitter, never beyond either.
void expectClipsBetweenRails(TransistorStage& stage, double rate) {
    // Added back to the output extremes below to turn swings around rest into absolute collector
    // voltages.
    double const restVc = stage.restPoint().collectorVoltage;
    double high = -1e9, low = 1e9;
    for (int i = 0; i < 40000; ++i) {
        double const y = stage.process(2.0 * std::sin(2 * std::numbers::pi * 500 * i / rate));
        high = std::max(high, y);
        low = std::min(low, y);
    }
    // The limits in these four checks are fixed numbers for a 9 V supply, so a stage with another
    // supply needs other values.
    EXPECT_LE(restVc + high, 9.0);
    EXPECT_GT(restVc + high, 9.0 - 0.1) << "cut-off reaches the supply";
    EXPECT_LT(restVc + low, 1.5) << "saturation pulls the collector down to the emitter";
    EXPECT_GE(restVc + low, 0.0);
}

TEST(TransistorStage, ClipsBetweenItsRails) {
    auto stage = prepared(TransistorStage{}, 192000);
    expectClipsBetweenRails(stage, 192000);
}

TEST(TransistorStage, RetuneMovesTheRestPointButKeepsTheState) {
    // Two identical stages get the same history, so a serves as the untouched control when b is
    // retuned.
    auto a = prepared(TransistorStage{}, 96000);
    auto b = prepared(TransistorStage{}, 96000);
    for (int i = 0; i < 500; ++i) {
        double const x = 0.05 * std::sin(i * 0.05);
        a.process(x);
        b.process(x);
    }
    b.retune();  // nothing changed: retune must leave the running stage as it was
    for (int i = 0; i < 50; ++i) EXPECT_EQ(a.process(0.01), b.process(0.01));

    double const before = b.restPoint().collectorVoltage;
    // Changing the field is not enough: the rest point is expected to move once retune has run.
    b.supply = 12.0;
    {
        kv::test::AudioThreadScope audio("TransistorStage::retune");
        b.retune();
    }
    EXPECT_GT(b.restPoint().collectorVoltage, before + 1.0);
    EXPECT_NEAR(b.restPoint().collectorVoltage, restFromTheCircuit(b).vc, 1e-9);
    {
        kv::test::AudioThreadScope audio("TransistorStage::reset");
        // Retune keeps the capacitor state of the old supply, so a reset is needed before silence
        // gives zero output again.
        b.reset();
    }
    EXPECT_LT(std::abs(b.process(0.0)), 1e-9) << "reset puts the capacitors at the new rest";
}

}  // namespace
