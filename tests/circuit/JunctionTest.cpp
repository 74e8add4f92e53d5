/*
 * Checks the Newton solver for a diode, or two opposed diodes, fed through a resistor, against a
 * slow bisection that uses only the exponential law and Kirchhoff's voltage sum. A JunctionMemory
 * carries the last linearisation from one solve to the next, so each result depends on the calls
 * before it. The tests therefore cover a default-constructed memory, one carried through wild
 * jumps of drive, one filled in by hand, and one followed along a sine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "Bisect.h"
#include "kv/dsp/circuit/Junction.h"

namespace {

using kv::dsp::circuit::FedJunction;
using kv::dsp::circuit::JunctionMemory;
using kv::dsp::circuit::Precision;
using kv::dsp::circuit::solve;

double junctionCurrent(FedJunction const& j, double v) {
    double i = j.forwardCurrent * std::expm1(v / j.forwardVoltage);
    // Single diodes carry a reverse current of 0, so the 1 in their reverse voltage is never used.
    if (j.reverseCurrent > 0) i -= j.reverseCurrent * std::expm1(-v / j.reverseVoltage);
    return i;
}

// v + R·i(v) = x by bisection, bracketed generously.
double referenceVoltage(FedJunction const& j, double x) {
    // Even the 1e6 V drive behind 1 kΩ needs only about 0.0453·ln(1e6 / 2.52e-6) ≈ 1.2 V across
    // the diode, well under the upper bound of 50.
    return kv::test::bisect([&](double v) { return v + j.resistance * junctionCurrent(j, v) - x; }, -1e7,
                            50.0);
}

struct SolveCase {
    char const* name;
    FedJunction junction;
};
SolveCase const junctions[] = {
    {"diode behind 1 kΩ", {1e3, 2.52e-9, 0.0453, 0, 1}},
    {"diode behind 1 MΩ", {1e6, 1e-14, 0.0259, 0, 1}},
    {"diode with no resistance", {0, 2.52e-9, 0.0453, 0, 1}},
    {"symmetric pair behind 2.2 kΩ", {2.2e3, 2.52e-9, 0.0453, 2.52e-9, 0.0453}},
    {"pair, two diodes backwards", {10e3, 2.52e-9, 0.0453, 2.52e-9, 0.0906}},
};

TEST(JunctionSolve, ConvergesToTheOperatingPointFromColdAndWarmStarts) {
    double const drives[] = {-5.0, -0.1, 0.0, 1e-4, 0.03, 0.1, 0.5, 0.7, 2.0, 30.0, 1e6, 0.2, 1e-3};
    for (auto const& c : junctions)
        for (auto const& [precision, tolerance] :
             {std::pair{kv::dsp::circuit::reference, 1e-12}, std::pair{kv::dsp::circuit::shipping, 1e-8}}) {
            JunctionMemory memory;  // carried through the list: warm starts from far away as well
            for (double const x : drives) {
                bool const pair = c.junction.reverseCurrent > 0;
                // For these drives solve() returns zero for a pair, which
                // PairIsNotSolvedForNonPositiveDrive covers.
                if (pair && x <= 0) continue;
                if (c.junction.resistance == 0 && x > 2) continue;  // would need e^(x/nVt) beyond doubles
                SCOPED_TRACE(testing::Message()
                             << c.name << ", drive " << x << ", " << precision.maxIterations);
                double const expected = referenceVoltage(c.junction, x);
                auto const got = solve(c.junction, x, precision, memory);
                EXPECT_NEAR(got.voltage, expected, tolerance * (1 + std::abs(expected)));
                if (c.junction.resistance > 0) {
                    // Ohm's law across the resistor gives the current without the exponential. The
                    // absolute 1e-15 in the check keeps it meaningful at zero drive, where the
                    // current itself is 0.
                    double const current = (x - expected) / c.junction.resistance;
                    EXPECT_NEAR(got.current, current, 1e-6 * std::abs(current) + 1e-15);
                }
            }
        }
}

TEST(JunctionSolve, PairIsNotSolvedForNonPositiveDrive) {
    FedJunction const pair{1e3, 2e-9, 0.05, 3e-9, 0.1};
    // The memory starts away from zero, so the zeros below prove that solve() overwrote it.
    JunctionMemory memory{0.6, 1e-3, 0.02};
    for (double const x : {0.0, -1.0}) {
        auto const got = solve(pair, x, kv::dsp::circuit::shipping, memory);
        EXPECT_EQ(got.voltage, 0.0);
        EXPECT_EQ(got.current, 0.0);
        EXPECT_EQ(memory.voltage, 0.0);
        EXPECT_EQ(memory.current, 0.0);
        // Slope of both exponentials at 0 V: 4e-8 + 3e-8 = 7e-8 S, ready for the next solve to
        // start from.
        EXPECT_DOUBLE_EQ(memory.conductance, 2e-9 / 0.05 + 3e-9 / 0.1);
    }
}

TEST(JunctionSolve, WithoutIterationsReturnsTheStartingEstimate) {
    Precision const none{0, 1e-9, false};
    FedJunction const diode{1e3, 2.52e-9, 0.0453, 0, 1};
    JunctionMemory empty;
    // A small drive starts from the tangent at the empty memory's point: the drive itself.
    EXPECT_EQ(solve(diode, 0.05, none, empty).voltage, 0.05);
    // A large one from the voltage that would carry the whole drive through the diode.
    EXPECT_NEAR(solve(diode, 1.0, none, empty).voltage, 0.0453 * std::log(1.0 + 1.0 / (1e3 * 2.52e-9)),
                1e-12);
    // With memory, from the memory's tangent solved exactly.
    JunctionMemory memory{0.5, 1e-4, 2e-3};
    // The residual is 0.1 + 0.5 − 0.61 = −0.01 V and the slope 2 + 1 = 3, so the estimate is 0.5 +
    // 0.01/3 ≈ 0.50333 V.
    EXPECT_NEAR(solve(diode, 0.61, none, memory).voltage, 0.5 - (1e3 * 1e-4 + 0.5 - 0.61) / (1e3 * 2e-3 + 1),
                1e-15);
    EXPECT_EQ(memory.voltage, 0.5) << "no iteration, no new linearisation";
}

// Warm starts are what make one solve per sample cheap: on audio at an oversampled rate,
// two Newton iterations already land on the exact answer.
TEST(JunctionSolve, TwoIterationsSufficeOnOversampledAudio) {
    FedJunction const pair{2.2e3, 2.52e-9, 0.0453, 2.52e-9, 0.0453};
    Precision const two{2, 1e-9, false};
    JunctionMemory memory;
    double worst = 0.0;
    for (int n = 0; n < 20000; ++n) {
        // About 353 samples per cycle: the drive moves at most some 0.053 V between solves.
        double const x = 3.0 * std::sin(2 * 3.141592653589793 * 1000.0 * n / 352800.0);
        if (x <= 0) {
            // A pair is solved for positive drive only, so the negative half-wave is mirrored.
            // Voltage and current are odd and change sign, conductance is even and stays. The
            // memory is mirrored back afterwards so that it holds true signs between samples. This
            // works only because both directions of this pair have equal constants.
            memory = {-memory.voltage, -memory.current, memory.conductance};
            double const v = solve(pair, -x, two, memory).voltage;
            memory = {-memory.voltage, -memory.current, memory.conductance};
            worst = std::max(worst, std::abs(v - referenceVoltage(pair, -x)));
        } else {
            worst =
                std::max(worst, std::abs(solve(pair, x, two, memory).voltage - referenceVoltage(pair, x)));
        }
    }
    EXPECT_LT(worst, 1e-6);
}

}  // namespace
