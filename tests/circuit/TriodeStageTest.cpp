#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "AudioThreadGuard.h"
#include "Bisect.h"
#include "Measures.h"
#include "kv/dsp/TriodeStage.h"

namespace {

using kv::dsp::TriodeStage;
using kv::dsp::TriodeStageParts;
using kv::test::plateOnLoadLine;

constexpr auto stageTube = kv::dsp::twelveAX7;
constexpr double supply = 300.0, load = 100e3;

constexpr TriodeStageParts typical{1.5e3, 22e-6, 22e-9, 1e6, 68e3};
constexpr TriodeStageParts unbypassedParts{1.5e3, 0.0, 22e-9, 1e6, 68e3};
constexpr TriodeStageParts hot{820.0, 1e-6, 10e-9, 470e3, 33e3};
constexpr TriodeStageParts cold{10e3, 0.68e-6, 4.7e-9, 1e6, 100e3};

kv::dsp::TriodeLoadLine const& stageLine() {
    return kv::dsp::standardPreampLine();
}

TriodeStage prepared(TriodeStageParts const& parts, double rate = 48000.0) {
    TriodeStage stage;
    stage.prepare(rate, parts, stageLine());
    return stage;
}

// The operating point straight from the stageTube equations, by nested bisection: the grid
// sits at the cathode's rise below it (plus the small grid-current drop across the leak).
struct Bias {
    double vgk, vp, cathode;
};
Bias biasFromTheTube(TriodeStageParts const& p) {
    auto const residual = [&](double v) {
        double const ip = stageTube.plateCurrent(plateOnLoadLine(v), v);
        double const ig = stageTube.gridCurrent(v);
        return v + ig * (p.gridLeak + p.gridStopper) + (ip + ig) * p.cathodeResistor;
    };
    double low = -16.0, high = 2.0;
    for (int i = 0; i < 100; ++i) {
        double const mid = 0.5 * (low + high);
        (residual(mid) > 0 ? high : low) = mid;
    }
    double const vgk = 0.5 * (low + high);
    double const vp = plateOnLoadLine(vgk);
    return {vgk, vp, (stageTube.plateCurrent(vp, vgk) + stageTube.gridCurrent(vgk)) * p.cathodeResistor};
}

struct StagePartsCase {
    char const* name;
    TriodeStageParts parts;
};
StagePartsCase const partCases[] = {
    {"typical", typical}, {"unbypassed", unbypassedParts}, {"hot", hot}, {"cold", cold}};

TEST(TriodeStage, RestsAtTheTubesOperatingPoint) {
    for (auto const& c : partCases) {
        SCOPED_TRACE(c.name);
        auto const expected = biasFromTheTube(c.parts);
        auto const stage = prepared(c.parts);
        EXPECT_NEAR(stage.restState().gridCathodeVoltage, expected.vgk, 1e-4);
        EXPECT_NEAR(stage.restState().plateVoltage, expected.vp, 0.01);
        EXPECT_NEAR(stage.restState().cathodeVoltage, expected.cathode, 1e-4);
    }
    // The familiar 12AX7 preamp stage: about 1.26 V of cathode bias and 216 V on the plate.
    auto const stage = prepared(typical);
    EXPECT_NEAR(stage.restState().cathodeVoltage, 1.256, 0.005);
    EXPECT_NEAR(stage.restState().plateVoltage, 216.3, 0.1);
}

TEST(TriodeStage, ZeroInputStaysAtRest) {
    for (auto const& c : partCases)
        for (double const rate : {44100.0, 96000.0, 384000.0}) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << rate << " Hz");
            auto stage = prepared(c.parts, rate);
            double largest = 0.0;
            for (int i = 0; i < 20000; ++i) largest = std::max(largest, std::abs(stage.process(0.0)));
            EXPECT_LT(largest, 1e-9);
        }
}

// Small-signal gain from the stageTube's own transconductance and plate resistance at the
// operating point, with the input network (coupling capacitor and grid leak; grid stopper
// into the Miller input capacitance) and the cathode impedance; first-order ADAA averages
// neighbouring samples, (1 + e^(−jω))/2 for a linear response.
std::complex<double> expectedGain(TriodeStageParts const& p, double hz, double rate) {
    auto const bias = biasFromTheTube(p);
    double const h = 1e-5;
    double const gm =
        (stageTube.plateCurrent(bias.vp, bias.vgk + h) - stageTube.plateCurrent(bias.vp, bias.vgk - h)) /
        (2 * h);
    double const gp =
        (stageTube.plateCurrent(bias.vp + h, bias.vgk) - stageTube.plateCurrent(bias.vp - h, bias.vgk)) /
        (2 * h);
    auto const tubeGain = [&](double f) {
        std::complex<double> const zk =
            p.cathodeResistor /
            (1.0 + std::complex<double>{0, 2 * std::numbers::pi * f * p.cathodeResistor * p.cathodeCap});
        return -gm * load / (1.0 + gp * load + gm * zk);
    };
    double const cin = stageTube.cgk + (1.0 + std::abs(tubeGain(1000.0))) * stageTube.cgp;
    std::complex<double> const s{0, 2 * std::numbers::pi * hz};
    auto const zcin = 1.0 / (s * cin);
    auto const zn = 1.0 / (1.0 / p.gridLeak + 1.0 / (p.gridStopper + zcin));
    auto const toNode = zn / (zn + 1.0 / (s * p.couplingCap));
    auto const toGrid = zcin / (p.gridStopper + zcin);
    auto const average = (1.0 + std::exp(-s / rate)) / 2.0;
    return toNode * toGrid * tubeGain(hz) * average;
}

TEST(TriodeStage, SmallSignalGainIsTheTubesGain) {
    struct Case {
        StagePartsCase parts;
        double rate, hz;
    };
    // The 40 Hz rows sit where the cathode and coupling capacitors act; the 10 kHz rows
    // fail without the Miller capacitance behind the grid stopper (7 % too loud). They run
    // oversampled, as the amp does: at 96 kHz the grid node's discretisation alone is 3 %
    // off at 10 kHz.
    Case const cases[] = {
        {partCases[0], 48000, 1000},   {partCases[0], 48000, 40},   {partCases[0], 192000, 10000},
        {partCases[0], 384000, 10000}, {partCases[1], 48000, 1000}, {partCases[1], 44100, 3000},
        {partCases[2], 48000, 40},     {partCases[2], 96000, 3000}, {partCases[3], 48000, 1000},
        {partCases[3], 192000, 40},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.parts.name << ", " << c.hz << " Hz at " << c.rate << " Hz");
        auto stage = prepared(c.parts.parts, c.rate);
        auto const expected = expectedGain(c.parts.parts, c.hz, c.rate);
        auto const measured = kv::test::sineGain([&](double x) { return stage.process(x); }, c.hz, c.rate,
                                                 0.005, c.hz < 100 ? 1.0 : 0.3);
        EXPECT_NEAR(std::abs(measured) / std::abs(expected), 1.0, 0.015)
            << "measured " << std::abs(measured) << ", expected " << std::abs(expected);
        EXPECT_LT(std::abs(std::arg(measured / expected)), 0.05) << "phase";
    }
    // The typical stage's gain, as a guitarist knows it: about 35 dB.
    EXPECT_NEAR(kv::test::toDb(prepared(typical).smallSignalGain()), 34.4, 0.3);
}

// A jump of several volts within one sample bends the curves sharply: the stage redoes the
// step as two half steps at twice the rate and outputs the mean of their ADAA means.
TEST(TriodeStage, LargeStepsAreSplitIntoTwoHalfSteps) {
    for (double const jump : {5.0, -9.0, 30.0}) {
        SCOPED_TRACE(testing::Message() << jump << " V");
        auto stage = prepared(typical);
        auto const rest = stage.restState();
        auto full = rest;
        double const yFull = stage.advance(full, jump, stage.fullStepCoefficients());
        auto halves = rest;
        double const y1 = stage.advance(halves, jump / 2, stage.halfStepCoefficients());
        double const y2 = stage.advance(halves, jump, stage.halfStepCoefficients());

        double const y = stage.process(jump);
        EXPECT_NEAR(y, (y1 + y2) / 2 - rest.plateVoltage, 1e-9);
        EXPECT_GT(std::abs(y - (yFull - rest.plateVoltage)), 1e-3) << "the full step alone would differ";
        EXPECT_EQ(stage.liveState().gridCathodeVoltage, halves.gridCathodeVoltage);
        // The ADAA output is a mean along the way: between the plate voltages it started
        // and ended at.
        double const lowest = std::min(rest.plateVoltage, halves.plateVoltage);
        double const highest = std::max(rest.plateVoltage, halves.plateVoltage);
        EXPECT_GE(y + rest.plateVoltage, lowest - 1e-9);
        EXPECT_LE(y + rest.plateVoltage, highest + 1e-9);
    }
}

TEST(TriodeStage, SmallStepsTakeOneFullStep) {
    auto stage = prepared(typical);
    auto full = stage.restState();
    double const yFull = stage.advance(full, 0.01, stage.fullStepCoefficients());
    EXPECT_NEAR(stage.process(0.01), yFull - stage.restState().plateVoltage, 1e-12);
}

// Alias power (everything off the harmonics of the sine) against harmonic power, in dB.
double aliasToHarmonicDb(std::vector<double> const& x, double f0, double rate) {
    double const n = static_cast<double>(x.size());
    double mean = 0.0;
    for (double const v : x) mean += v / n;
    std::vector<std::complex<double>> twiddle(x.size());
    std::vector<double> windowed(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        double const at = static_cast<double>(i);
        twiddle[i] = std::polar(1.0, -2 * std::numbers::pi * at / n);
        windowed[i] = (0.5 - 0.5 * std::cos(2 * std::numbers::pi * (at + 0.5) / n)) * (x[i] - mean);
    }
    double harmonic = 0.0, alias = 0.0;
    for (std::size_t k = 1; k < x.size() / 2; ++k) {
        std::complex<double> sum = 0;
        for (std::size_t i = 0; i < x.size(); ++i) sum += windowed[i] * twiddle[(i * k) % x.size()];
        double const hz = static_cast<double>(k) * rate / n;
        double const offHarmonic = std::abs(hz / f0 - std::round(hz / f0)) * f0;
        (offHarmonic < 1.5 * rate / n ? harmonic : alias) += std::norm(sum);
    }
    return 10 * std::log10(alias / harmonic);
}

// A hard-driven stage at 48 kHz: the anti-aliased output carries clearly less alias power
// than the plate voltage sampled at each step. The sines sit on analysis bins (20 Hz), so
// the harmonics do not leak into the alias count.
TEST(TriodeStage, AntiAliasingLowersAliases) {
    double const rate = 48000.0;
    for (double const hz : {2740.0, 4760.0})
        for (double const amplitude : {2.0, 8.0}) {
            SCOPED_TRACE(testing::Message() << amplitude << " V at " << hz << " Hz");
            auto stage = prepared(typical, rate);
            std::vector<double> adaa, sampled;
            for (int i = 0; i < 9600 + 2400; ++i) {
                double const y = stage.process(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
                if (i < 9600) continue;
                adaa.push_back(y);
                sampled.push_back(stage.liveState().plateVoltage - stage.restState().plateVoltage);
            }
            double const withAdaa = aliasToHarmonicDb(adaa, hz, rate);
            double const without = aliasToHarmonicDb(sampled, hz, rate);
            EXPECT_LT(withAdaa, without - 5.0) << withAdaa << " dB against " << without << " dB";
        }
}

TEST(TriodeStage, StaysFiniteAndBoundedForAnyInput) {
    struct Case {
        char const* name;
        double (*input)(int);
    };
    Case const cases[] = {
        {"silence", [](int) { return 0.0; }},
        {"dc", [](int) { return 1.0; }},
        {"negative dc", [](int) { return -100.0; }},
        {"full-scale square", [](int i) { return (i / 24) % 2 ? 1.0 : -1.0; }},
        {"50 V square", [](int i) { return (i / 24) % 2 ? 50.0 : -50.0; }},
        {"1e6 V alternating", [](int i) { return i % 2 ? 1e6 : -1e6; }},
        {"largest doubles", [](int i) { return i % 5 ? std::numeric_limits<double>::max() : -1e300; }},
        {"nan", [](int) { return std::numeric_limits<double>::quiet_NaN(); }},
        {"infinity", [](int i) { return i % 3 ? std::numeric_limits<double>::infinity() : 0.0; }},
        {"loud sine", [](int i) { return 40.0 * std::sin(i * 0.05); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto stage = prepared(typical);
        double const restPlate = stage.restState().plateVoltage;
        double low = 0.0, high = 0.0;
        bool finite = true;
        {
            kv::test::AudioThreadScope audio("TriodeStage::process");
            for (int i = 0; i < 24000; ++i) {
                double const y = stage.process(c.input(i));
                finite = finite && std::isfinite(y);
                low = std::min(low, y);
                high = std::max(high, y);
            }
        }
        EXPECT_TRUE(finite);
        EXPECT_GE(low, -restPlate - 1e-6);           // the plate cannot swing below the cathode…
        EXPECT_LE(high, supply - restPlate + 1e-6);  // …nor above the supply
        // The coupling capacitor discharges through the grid leak: silence returns to rest.
        double last = 1.0;
        for (int i = 0; i < 48000 * 3; ++i) last = stage.process(0.0);
        EXPECT_LT(std::abs(last), 1e-6);
        auto const& s = stage.liveState();
        for (double const v : {s.couplingVoltage, s.couplingCurrent, s.cathodeVoltage, s.cathodeCurrent,
                               s.gridVoltage, s.gridHistory})
            EXPECT_NE(std::fpclassify(v), FP_SUBNORMAL);
    }
}

TEST(TriodeStage, ResetReturnsToRest) {
    auto stage = prepared(hot);
    for (int i = 0; i < 1000; ++i) stage.process(3.0 * std::sin(i * 0.1));
    {
        kv::test::AudioThreadScope audio("TriodeStage::reset");
        stage.reset();
    }
    EXPECT_EQ(stage.liveState().gridCathodeVoltage, stage.restState().gridCathodeVoltage);
    EXPECT_LT(std::abs(stage.process(0.0)), 1e-9);
}

TEST(TriodeStage, UnpreparedStageIsSilent) {
    TriodeStage stage;
    EXPECT_FALSE(stage.isPrepared());
    EXPECT_EQ(stage.process(1.0), 0.0);
}

}  // namespace
