#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kv/dsp/circuit/FastExp.h"
#include "kv/dsp/circuit/StepWeight.h"

namespace {

using kv::dsp::circuit::fastExp;
using kv::dsp::circuit::stepWeight;

// The ninth-order series leaves about 1e-11 at the edges of the reduced range (±ln 2 / 2).
TEST(FastExp, MatchesTheLibraryToElevenDigits) {
    double worst = 0.0;
    for (double z = -700.0; z <= 700.0; z += 0.0137)
        worst = std::max(worst, std::abs(fastExp(z) / std::exp(z) - 1.0));
    EXPECT_LT(worst, 1.2e-11);
    for (double const z : {0.0, 1.0, -1.0, 0.5 * std::log(2.0), -0.5 * std::log(2.0), 1e-300, -40.0})
        EXPECT_NEAR(fastExp(z) / std::exp(z), 1.0, 1.2e-11) << z;
}

// 1/(1 − e^(−x)) − 1/x, evaluated with extra precision.
double exactWeight(double x) {
    long double const lx = x;
    return static_cast<double>(1.0L / -std::expm1(-lx) - 1.0L / lx);
}

TEST(StepWeight, IsTheExponentialFitWithItsLimits) {
    for (double const x : {1e-6, 0.01, 0.3, 0.999, 1.0, 2.5, 10.0, 39.9, 40.0})
        EXPECT_NEAR(stepWeight(x), exactWeight(x), 1e-7) << x;
    EXPECT_NEAR(stepWeight(40.5), 1.0 - 1.0 / 40.5, 1e-15);
    EXPECT_EQ(stepWeight(std::numeric_limits<double>::infinity()), 1.0);
    for (double const x : {0.0, -3.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(stepWeight(x), 0.5);
    // Continuous where its three forms meet, and rising from trapezoidal to backward Euler.
    EXPECT_NEAR(stepWeight(std::nextafter(1.0, 0.0)), stepWeight(1.0), 1e-7);
    EXPECT_NEAR(stepWeight(40.0), stepWeight(std::nextafter(40.0, 41.0)), 1e-12);
    double previous = 0.5;
    for (double x = 0.01; x < 100.0; x *= 1.1) {
        EXPECT_GT(stepWeight(x), previous) << x;
        previous = stepWeight(x);
    }
}

}  // namespace
