#include <gtest/gtest.h>

#include <cmath>

#include "kv/dsp/circuit/ExpLinearRoot.h"

namespace {

/// e^w for the w with w + e^w = t, by bisection on w: nothing shared with the table.
double rootExponential(double t) {
    double lo = t - 100.0, hi = t;
    for (int i = 0; i < 200; ++i) {
        double const mid = 0.5 * (lo + hi);
        (mid + std::exp(mid) < t ? lo : hi) = mid;
    }
    return std::exp(0.5 * (lo + hi));
}

// Across the table, on knots, between them and at both ends: e^r(t) within a relative
// 2e-10, and nothing below the table's start.
TEST(ExpLinearRoot, TableGivesTheRootsExponential) {
    using kv::dsp::circuit::expLinearRootPosition;
    using kv::dsp::circuit::expOfExpLinearRootAt;
    for (double t = -31.99; t < 63.99; t += 0.0371) {
        SCOPED_TRACE(t);
        double const exact = rootExponential(t);
        EXPECT_NEAR(expOfExpLinearRootAt(expLinearRootPosition(t)), exact, 2e-10 * exact);
    }
    for (double const t : {-32.0, -1.0, 0.0, 1.0 / 64.0, 5.0, 63.984375}) {
        SCOPED_TRACE(t);
        EXPECT_NEAR(expOfExpLinearRootAt(expLinearRootPosition(t)), rootExponential(t), 2e-10 * rootExponential(t));
    }
    EXPECT_EQ(expOfExpLinearRootAt(expLinearRootPosition(-40.0)), 0.0);
    EXPECT_TRUE(kv::dsp::circuit::expLinearRootServes(63.9));
    EXPECT_FALSE(kv::dsp::circuit::expLinearRootServes(64.0));
    EXPECT_FALSE(kv::dsp::circuit::expLinearRootServes(std::nan("")));
}

}  // namespace
