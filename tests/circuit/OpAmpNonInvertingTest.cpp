#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "AudioThreadGuard.h"
#include "Measures.h"
#include "kv/dsp/circuit/OpAmpNonInverting.h"
#include "kv/dsp/circuit/SoftRails.h"

namespace {

using kv::dsp::circuit::OpAmpNonInverting;

OpAmpNonInverting prepared(OpAmpNonInverting stage, double rate) {
    stage.prepare(rate);
    return stage;
}

// Closed-loop gain of a single-pole amplifier (open-loop gain ωt/s) around the network:
// A/(1 + A·β) with β = Zg/(Zg + Zf), Zf = Rf ∥ Cf and Zg the legs (R + 1/sC each) in parallel.
std::complex<double> expectedGain(OpAmpNonInverting const& o, double hz) {
    std::complex<double> const s{0, 2 * std::numbers::pi * hz};
    auto const zf = 1.0 / (1.0 / o.feedbackResistance + s * o.feedbackCap);
    std::complex<double> yg = 0;
    if (o.legCap1 > 0) yg += 1.0 / (o.legResistance1 + 1.0 / (s * o.legCap1));
    if (o.legCap2 > 0) yg += 1.0 / (o.legResistance2 + 1.0 / (s * o.legCap2));
    auto const beta = (1.0 / yg) / (1.0 / yg + zf);
    auto const open = 2 * std::numbers::pi * o.gainBandwidth / s;
    return open / (1.0 + open * beta);
}

OpAmpNonInverting highGain() {
    OpAmpNonInverting o;
    o.feedbackResistance = 1e6;
    o.feedbackCap = 0;
    o.legResistance1 = 1e3;
    o.legCap1 = 10e-6;
    o.gainBandwidth = 1e6;  // closes the loop of gain 1001 at about 1 kHz
    return o;
}

OpAmpNonInverting twoLegs() {
    OpAmpNonInverting o;
    o.feedbackResistance = 47e3;
    o.feedbackCap = 220e-12;
    o.legResistance1 = 10e3;
    o.legCap1 = 47e-9;  // a treble leg from about 340 Hz …
    o.legResistance2 = 4.7e3;
    o.legCap2 = 4.7e-6;  // … beside a full-range one from about 7 Hz
    return o;
}

TEST(OpAmpNonInverting, GainFollowsTheNetworkAndTheGainBandwidth) {
    struct Case {
        char const* name;
        OpAmpNonInverting stage;
        double hz, inputVolts, rate;
    };
    // The fitted companion models converge on the analogue response as the rate rises;
    // near the feedback capacitor's corner they need about 50 samples per cycle for 1 %.
    Case const cases[] = {
        {"default, leg corner", OpAmpNonInverting{}, 30, 0.01, 192000},
        {"default, mid band", OpAmpNonInverting{}, 1000, 0.01, 192000},
        {"default, feedback-cap corner", OpAmpNonInverting{}, 16000, 0.01, 768000},
        {"default, above it", OpAmpNonInverting{}, 40000, 0.01, 1536000},
        {"high gain at its bandwidth", highGain(), 1000, 1e-4, 192000},
        {"high gain above it", highGain(), 5000, 1e-4, 192000},
        {"two legs, low", twoLegs(), 100, 0.01, 48000},
        {"two legs, high", twoLegs(), 3000, 0.01, 192000},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto stage = prepared(c.stage, c.rate);
        auto const gain = kv::test::sineGain([&](double x) { return stage.process(x); }, c.hz, c.rate,
                                             c.inputVolts, c.hz < 100 ? 0.5 : 0.05, 0.05);
        auto const expected = expectedGain(c.stage, c.hz);
        EXPECT_NEAR(std::abs(gain) / std::abs(expected), 1.0, 0.01)
            << "measured " << std::abs(gain) << ", expected " << std::abs(expected);
        EXPECT_LT(std::abs(std::arg(gain / expected)), 0.02);
    }
}

TEST(OpAmpNonInverting, ChangedComponentsApplyAtTheNextSample) {
    auto stage = prepared(OpAmpNonInverting{}, 96000);
    stage.process(0.001);
    stage.feedbackResistance = 10e3;  // gain from about 22 down to about 3
    auto const gain = kv::test::sineGain([&](double x) { return stage.process(x); }, 1000, 96000, 0.01);
    EXPECT_NEAR(std::abs(gain) / std::abs(expectedGain(stage, 1000)), 1.0, 0.01);
}

TEST(OpAmpNonInverting, OutputSlewsAtMostAtItsRate) {
    OpAmpNonInverting o;
    o.legCap1 = 1e-3;  // flat gain of about 22 down to DC
    o.positiveSwing = o.negativeSwing = 15;
    o.slewRate = 1e6;  // 1 V/µs
    double const rate = 1e6;
    auto stage = prepared(o, rate);
    double previous = 0.0, steepest = 0.0;
    for (int i = 0; i < 200; ++i) {
        double const out = stage.process(i < 100 ? 0.3 : -0.3);  // steps to ±6.6 V
        steepest = std::max(steepest, std::abs(out - previous) * rate);
        previous = out;
    }
    EXPECT_LE(steepest, 1e6 * (1 + 1e-9));
    EXPECT_GE(steepest, 1e6 * (1 - 1e-9)) << "a 13 V swing in 100 µs must run at the limit";
    EXPECT_NEAR(previous, -0.3 * (1 + 100e3 / 4.7e3), 0.05);
}

TEST(OpAmpNonInverting, OutputStaysWithinItsSwing) {
    for (double const knee : {0.0, 0.05, 0.5}) {
        SCOPED_TRACE(knee);
        OpAmpNonInverting o;
        o.positiveSwing = 4.0;
        o.negativeSwing = 3.0;
        o.railKnee = knee;
        auto stage = prepared(o, 192000);
        double high = -1e9, low = 1e9;
        for (int i = 0; i < 20000; ++i) {
            double const out = stage.process(2.0 * std::sin(i * 0.003));
            high = std::max(high, out);
            low = std::min(low, out);
        }
        EXPECT_LE(high, 4.0);
        EXPECT_GE(low, -3.0);
        // Driven hard, the inner output sits 6 knees beyond the swing, and the rails bring
        // it back just inside.
        EXPECT_NEAR(high, kv::dsp::circuit::softRails(4.0 + 6 * knee, -3.0, 4.0, knee), 1e-9);
        EXPECT_NEAR(low, kv::dsp::circuit::softRails(-3.0 - 6 * knee, -3.0, 4.0, knee), 1e-9);
        if (knee == 0) {
            EXPECT_EQ(high, 4.0);
            EXPECT_EQ(low, -3.0);
        }
    }
}

TEST(OpAmpNonInverting, ResetClearsTheState) {
    auto stage = prepared(twoLegs(), 48000);
    for (int i = 0; i < 500; ++i) stage.process(0.2);
    EXPECT_GT(std::abs(stage.process(0.0)), 1e-3);
    {
        kv::test::AudioThreadScope audio("OpAmpNonInverting::reset");
        stage.reset();
    }
    EXPECT_EQ(stage.process(0.0), 0.0);
}

}  // namespace
