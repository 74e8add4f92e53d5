/*
 * Tests a limiter that holds a value between two rails, bending over a knee near each, and a
 * prebuilt curve that stands in for it. The limiter is checked against values known in closed
 * form, and the curve then against the limiter, so a fault in the first can show up in the second.
 * Both must return the midpoint of the rails for NaN.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "kv/dsp/circuit/RailsCurve.h"
#include "kv/dsp/circuit/SoftRails.h"

namespace {

using kv::dsp::circuit::softRails;

TEST(SoftRails, CrossedRailsGiveTheirMidpoint) {
    for (double const x : {-10.0, 0.0, 3.0, 100.0}) {
        // (2 − 4)/2 = −1, whatever the input or knee.
        EXPECT_EQ(softRails(x, 2.0, -4.0, 0.0), -1.0);
        EXPECT_EQ(softRails(x, 2.0, -4.0, 0.5), -1.0);
    }
}

TEST(SoftRails, ZeroKneeIsAPlainClamp) {
    struct Case {
        double x, expected;
    };
    for (auto const& c : {Case{-10, -4.5}, Case{-4.5, -4.5}, Case{-4.49, -4.49}, Case{0, 0},
                          Case{3.999, 3.999}, Case{4, 4}, Case{1e9, 4}})
        EXPECT_EQ(softRails(c.x, -4.5, 4.0, 0.0), c.x == c.expected ? c.x : c.expected) << c.x;
}

TEST(SoftRails, AtARailTheKneeRoundsAboutKLn2Inside) {
    for (double const knee : {0.01, 0.05, 0.3}) {
        SCOPED_TRACE(knee);
        // For a knee of 0.3 that is 4 − 0.208 = 3.792. The other rail is some 27 knees away, too
        // far to show at 1e-9.
        EXPECT_NEAR(softRails(4.0, -4.0, 4.0, knee), 4.0 - knee * std::numbers::ln2, 1e-9);
        EXPECT_NEAR(softRails(-4.0, -4.0, 4.0, knee), -4.0 + knee * std::numbers::ln2, 1e-9);
        EXPECT_NEAR(softRails(20.0 - 40 * knee, -20.0, 20.0, knee), 20.0 - 40 * knee, 1e-12)
            << "forty knees inside it passes";
        EXPECT_EQ(softRails(50.0, -4.0, 4.0, knee), 4.0);
    }
}

TEST(SoftRails, StaysInsideAndNeverFalls) {
    double previous = -std::numeric_limits<double>::infinity();
    for (double x = -12.0; x <= 12.0; x += 0.001) {
        double const y = softRails(x, -9.0, 9.0, 0.4);
        ASSERT_GE(y, -9.0);
        ASSERT_LE(y, 9.0);
        // Equality is allowed, since far beyond a rail the result no longer changes.
        ASSERT_GE(y, previous) << x;
        previous = y;
    }
    EXPECT_EQ(softRails(std::numeric_limits<double>::quiet_NaN(), -2.0, 4.0, 0.1), 1.0);
}

TEST(RailsCurve, FollowsSoftRailsForItsRailsAndKnee) {
    struct Case {
        double low, high, knee;
    };
    for (Case const c : {Case{-4.0, 4.0, 0.3}, Case{-9.0, 2.5, 0.05}, Case{0.0, 1.0, 1.0}}) {
        SCOPED_TRACE(c.knee);
        kv::dsp::circuit::RailsCurve curve;
        curve.build(c.low, c.high, c.knee);
        // The sweep runs fifty knees past each rail, to where the bend has long died out.
        double const span = c.high - c.low + 100.0 * c.knee;
        double worst = 0.0;
        for (double x = c.low - 50.0 * c.knee; x <= c.high + 50.0 * c.knee; x += span / 9973.0)
            worst = std::max(worst, std::abs(curve(x) - softRails(x, c.low, c.high, c.knee)));
        // The error allowed scales with the knee: 6e-7 for a knee of 0.3.
        EXPECT_LT(worst, 2e-6 * c.knee);
        // Far outside, the curve must return the rail itself, exactly.
        EXPECT_EQ(curve(1e300), c.high);
        EXPECT_EQ(curve(-1e300), c.low);
        EXPECT_EQ(curve(std::numeric_limits<double>::quiet_NaN()), (c.low + c.high) / 2.0);
    }
}

}  // namespace
