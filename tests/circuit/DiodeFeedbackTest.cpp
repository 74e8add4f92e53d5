#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "AudioThreadGuard.h"
#include "Bisect.h"
#include "Measures.h"
#include "kv/dsp/circuit/DiodeFeedback.h"

namespace {

using kv::dsp::circuit::DiodeFeedback;
using kv::dsp::circuit::silicon;

DiodeFeedback network(double rate, double capacitance, double ohms,
                      kv::dsp::circuit::Precision const& precision = kv::dsp::circuit::shipping,
                      bool tabulated = false) {
    DiodeFeedback n;
    n.prepare(rate, capacitance, silicon, precision);
    n.setResistance(ohms);
    if (tabulated) n.tabulatePresentImpedance();
    return n;
}

// With no capacitor, the voltage where the resistor and the pair (2·Is·sinh(v/nVt))
// together take the current.
double dcVoltage(double ohms, double current) {
    auto const f = [&](double v) {
        return v / ohms + 2 * silicon.saturationCurrent * std::sinh(v / silicon.emissionVoltage) - current;
    };
    return kv::test::bisect(f, -5.0, 5.0);
}

TEST(DiodeFeedback, ClipsAtTheDiodesOperatingPoint) {
    for (double const ohms : {51e3, 551e3, 1e3})
        for (double const current : {1e-9, 1e-7, 2e-6, 1e-5, 1e-4, 1e-2, -3e-6, -1e-3}) {
            SCOPED_TRACE(testing::Message() << ohms << " Ω, " << current << " A");
            for (bool const tabulated : {false, true}) {
                auto n = network(96000, 0.0, ohms, kv::dsp::circuit::shipping, tabulated);
                EXPECT_NEAR(n.process(current), dcVoltage(ohms, current), 1e-9) << tabulated;
            }
        }
    // Clipping: 1 mA would make 51 V across the resistor alone; the diodes hold it near 0.6 V.
    auto n = network(96000, 0.0, 51e3);
    EXPECT_NEAR(n.process(1e-3), 0.6, 0.1);
}

/// The network stepped in its carried form, one sample per call.
double carried(DiodeFeedback& n, double current) {
    DiodeFeedback::Carry run = n.beginCarried();
    double const v = n.stepCarried(run, current);
    n.endCarried(run);
    n.settle();
    return v;
}

// The pedals' fast paths (a tabulated guess and one Newton step; the answer read from a
// table solved for the impedance alone, also in the carried form) against the reference
// solve, over the impedances the pedals and their rates give and drives from a whisper to
// hard clipping, each a swept sine so the capacitor carries history between samples.
TEST(DiodeFeedback, FollowsTheReferenceSolve) {
    struct Case {
        double rate, capacitance, ohms, amplitude;
    };
    for (Case const c : {Case{192000, 51e-12, 51e3, 1e-4}, Case{176400, 51e-12, 551e3, 1e-3},
                         Case{192000, 51e-12, 300e3, 1e-7}, Case{384000, 6.8e-9, 2200, 2e-3},
                         Case{88200, 6.8e-9, 2200, 1e-1}, Case{96000, 0.0, 150, 1e-2}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.ohms << " Ω, " << c.amplitude << " A");
        auto fast = network(c.rate, c.capacitance, c.ohms);
        auto tabulated = network(c.rate, c.capacitance, c.ohms, kv::dsp::circuit::shipping, true);
        auto tabulatedCarried = tabulated;
        auto exact = network(c.rate, c.capacitance, c.ohms, kv::dsp::circuit::reference);
        double worst = 0, worstTabulated = 0, worstCarried = 0;
        for (int i = 0; i < 4000; ++i) {
            double const x = c.amplitude * std::sin(i * (0.001 + i * 2e-6));
            double const v = exact.process(x);
            worst = std::max(worst, std::abs(fast.process(x) - v));
            worstTabulated = std::max(worstTabulated, std::abs(tabulated.process(x) - v));
            worstCarried = std::max(worstCarried, std::abs(carried(tabulatedCarried, x) - v));
        }
        EXPECT_LT(worst, 1e-8);  // volts: far below anything heard
        EXPECT_LT(worstTabulated, 1e-8);
        EXPECT_LT(worstCarried, 1e-8);
    }
}

// Rows solved across a resistance's span, blended for wherever it stands, against the
// reference solve (in both forms), with the resistance moving every few hundred samples
// and once out of the span (where the coarse table takes over).
TEST(DiodeFeedback, BlendedRowsFollowTheReferenceSolve) {
    for (double const rate : {176400.0, 192000.0, 384000.0}) {
        SCOPED_TRACE(rate);
        auto blended = network(rate, 51e-12, 51e3);
        blended.tabulateResistances(51e3, 551e3);
        auto blendedCarried = blended;
        auto exact = network(rate, 51e-12, 51e3, kv::dsp::circuit::reference);
        double worst = 0, worstCarried = 0;
        for (int i = 0; i < 6000; ++i) {
            if (i % 500 == 0) {
                double const ohms = i == 5500 ? 2e6 : 51e3 + 500e3 * std::pow(i / 6000.0, 2.0);
                blended.setResistance(ohms);
                blendedCarried.setResistance(ohms);
                exact.setResistance(ohms);
            }
            double const x = 1e-3 * std::sin(i * (0.001 + i * 2e-6)) * std::exp(-i / 1500.0);
            double const v = exact.process(x);
            worst = std::max(worst, std::abs(blended.process(x) - v));
            worstCarried = std::max(worstCarried, std::abs(carried(blendedCarried, x) - v));
        }
        EXPECT_LT(worst, 1e-8);  // volts
        EXPECT_LT(worstCarried, 1e-8);
    }
}

TEST(DiodeFeedback, IsSymmetricAndSilentAtRest) {
    for (double const current : {0.0, 1e-8, 3e-6, 4e-4}) {
        SCOPED_TRACE(current);
        auto a = network(192000, 51e-12, 51e3);
        auto b = network(192000, 51e-12, 51e3);
        for (int i = 0; i < 50; ++i) {
            double const x = current * std::sin(i * 0.3);
            EXPECT_NEAR(a.process(x), -b.process(-x), 1e-9);
        }
    }
    auto n = network(48000, 6.8e-9, 2200);
    EXPECT_EQ(n.process(0.0), 0.0);
}

// Below the diodes' knee the network is R parallel C: down 3 dB at 1/(2π·R·C), at the
// frequency the trapezoidal rule warps to (rate/π)·tan(π·f/rate).
TEST(DiodeFeedback, SmallSignalsSeeTheRcCorner) {
    double const ohms = 2200, farads = 6.8e-9, rate = 352800;
    double const cornerHz = 1 / (2 * std::numbers::pi * ohms * farads);
    for (double const hz : {cornerHz / 20, cornerHz, cornerHz * 3}) {
        auto n = network(rate, farads, ohms);
        double const amplitude = 1e-4 / ohms;  // 0.1 mV: the diodes stay off
        auto const gain =
            kv::test::sineGain([&](double x) { return n.process(x); }, hz, rate, amplitude, 0.01, 0.02);
        double const warped = rate / std::numbers::pi * std::tan(std::numbers::pi * hz / rate);
        double const expected = 1 / std::hypot(1.0, warped / cornerHz);
        EXPECT_NEAR(std::abs(gain) / ohms, expected, 0.002 * expected) << hz << " Hz";
    }
}

TEST(DiodeFeedback, ResetEmptiesTheCapacitor) {
    auto n = network(48000, 1e-6, 10e3);
    for (int i = 0; i < 100; ++i) n.process(1e-4);
    EXPECT_GT(std::abs(n.process(0.0)), 1e-3) << "the charged capacitor still drives the network";
    {
        kv::test::AudioThreadScope audio("DiodeFeedback::reset");
        n.reset();
    }
    EXPECT_EQ(n.process(0.0), 0.0);
}

}  // namespace

namespace {

// Networks over one span of resistances share one set of solved rows, and the last rows
// asked for outlive their networks, so that a rebuilt pedal does not solve them again.
TEST(DiodePairTable, FineRowsAreSharedAndTheLastOnesKept) {
    using kv::dsp::circuit::DiodePairTable;
    auto a = DiodePairTable::sharedFineRows(1e-8, 1e-7);
    auto b = DiodePairTable::sharedFineRows(1e-8, 1e-7);
    EXPECT_EQ(a.get(), b.get());
    auto c = DiodePairTable::sharedFineRows(1e-8, 1e-6);
    EXPECT_NE(a.get(), c.get());

    std::weak_ptr<DiodePairTable::FineRows const> const last = c, earlier = a;
    a.reset();
    b.reset();
    c.reset();
    EXPECT_FALSE(last.expired());
    EXPECT_TRUE(earlier.expired());
    EXPECT_EQ(DiodePairTable::sharedFineRows(1e-8, 1e-6).get(), last.lock().get());
}

}  // namespace
