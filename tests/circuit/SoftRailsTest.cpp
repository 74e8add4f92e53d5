#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "kv/base/ProcessorFeatures.h"

#include "kv/dsp/circuit/RailsCurve.h"
#include "kv/dsp/circuit/SoftRails.h"
#include "kv/dsp/circuit/SoftRailsMean.h"

namespace {

using kv::dsp::circuit::softRails;

TEST(SoftRails, CrossedRailsGiveTheirMidpoint) {
    for (double const x : {-10.0, 0.0, 3.0, 100.0}) {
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
        double const span = c.high - c.low + 100.0 * c.knee;
        double worst = 0.0;
        for (double x = c.low - 50.0 * c.knee; x <= c.high + 50.0 * c.knee; x += span / 9973.0)
            worst = std::max(worst, std::abs(curve(x) - softRails(x, c.low, c.high, c.knee)));
        EXPECT_LT(worst, 2e-6 * c.knee);
        EXPECT_EQ(curve(1e300), c.high);
        EXPECT_EQ(curve(-1e300), c.low);
        EXPECT_EQ(curve(std::numeric_limits<double>::quiet_NaN()), (c.low + c.high) / 2.0);
    }
}

// The mean over a step against the curve averaged numerically along it: inside the rails,
// into the knees, across one rail and across both, either way, and steps too short for a
// difference quotient.
TEST(SoftRailsMean, IsTheCurvesAverageOverTheStep) {
    struct Case {
        double from, to, low, high, knee;
    };
    Case const cases[] = {
        {-1.0, 2.0, -9.0, 9.0, 0.05},        {8.8, 9.3, -9.0, 9.0, 0.05},   {9.3, 8.8, -9.0, 9.0, 0.05},
        {-8.95, -9.4, -9.0, 9.0, 0.05},      {-12.0, 12.0, -9.0, 9.0, 0.4}, {0.2, 0.5, 0.3, 9.0, 0.05},
        {8.99, 8.99 + 1e-9, 0.3, 9.0, 0.05}, {9.5, 10.0, 0.3, 9.0, 0.05},   {1.7, 1.70001, 0.0, 1.8, 0.05},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " to " << c.to);
        constexpr int steps = 20000;  // Simpson's rule
        double sum = 0.0;
        for (int i = 0; i <= steps; ++i) {
            double const weight = i == 0 || i == steps ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
            sum += weight * softRails(c.from + (c.to - c.from) * i / steps, c.low, c.high, c.knee);
        }
        EXPECT_NEAR(kv::dsp::circuit::softRailsMean(c.from, c.to, c.low, c.high, c.knee), sum / (3.0 * steps),
                    1e-6 * c.knee);
    }
    EXPECT_EQ(kv::dsp::circuit::softRailsMean(1.0, 3.0, -9.0, 9.0, 0.05), 2.0) << "far inside, the midpoint";
    EXPECT_EQ(kv::dsp::circuit::softRailsMean(1.0, 7.0, 4.0, -4.0, 0.05), 0.0) << "crossed rails";
    EXPECT_EQ(kv::dsp::circuit::softRailsMean(3.0, 7.0, -4.0, 4.0, 0.0), 4.0) << "no knee";
    EXPECT_EQ(kv::dsp::circuit::softRailsMean(std::numeric_limits<double>::quiet_NaN(), 1.0, -2.0, 4.0, 0.1),
              1.0);
}

// With the low rail moving too: the curve averaged numerically along both straight lines,
// in the same kinds of steps, deep into a rail (where the parabola dominates) and with the
// low rail sweeping past a still signal.
TEST(SoftRailsMean, FollowsAMovingLowRail) {
    struct Case {
        double from, to, lowFrom, lowTo, high, knee;
    };
    Case const cases[] = {
        {-1.0, 2.0, -9.0, -8.0, 9.0, 0.05},    {0.2, 0.5, 0.3, 0.25, 9.0, 0.05},  {-12.0, -30.0, 0.8, 1.1, 9.0, 0.05},
        {0.5, 0.5, 0.2, 0.9, 9.0, 0.05},       {8.8, 9.3, 0.5, 0.6, 9.0, 0.05},   {-12.0, 12.0, -9.0, -8.5, 9.0, 0.4},
        {1.7, 1.70001, 1.69, 1.69, 9.0, 0.05}, {0.4, 9.5, 0.35, 0.2, 9.0, 0.05},  {8.9, 9.1, 8.95, 9.0, 9.0, 0.05},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " to " << c.to << ", low " << c.lowFrom << " to " << c.lowTo);
        constexpr int steps = 20000;  // Simpson's rule
        double sum = 0.0;
        for (int i = 0; i <= steps; ++i) {
            double const weight = i == 0 || i == steps ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
            double const s = static_cast<double>(i) / steps;
            sum += weight * softRails(c.from + (c.to - c.from) * s, c.lowFrom + (c.lowTo - c.lowFrom) * s, c.high,
                                      c.knee);
        }
        EXPECT_NEAR(kv::dsp::circuit::softRailsMeanMovingLow(c.from, c.to, c.lowFrom, c.lowTo, c.high, c.knee),
                    sum / (3.0 * steps), 1e-6 * c.knee);
    }
    EXPECT_EQ(kv::dsp::circuit::softRailsMeanMovingLow(1.0, 3.0, -9.0, -8.0, 9.0, 0.05), 2.0) << "far inside";
    EXPECT_EQ(kv::dsp::circuit::softRailsMeanMovingLow(1.0, 7.0, 4.0, 4.0, -4.0, 0.05), 0.0) << "crossed rails";
}

// Sample after sample, the running form gives the pure function's answer bit for bit.
TEST(SoftRailsMean, RunningFormMatchesTheMeanExactly) {
    kv::dsp::circuit::SoftRailsRunningMean running;
    double x = 4.0, low = 0.5;
    running.start(x, low, 9.0, 0.05);
    for (int i = 1; i < 3000; ++i) {
        double const nextX = 4.0 + 14.0 * std::sin(0.013 * i) + 0.3 * std::sin(1.7 * i);
        double const nextLow = 0.5 + 0.4 * std::sin(0.013 * i + 0.4);
        double const expected = kv::dsp::circuit::softRailsMeanMovingLow(x, nextX, low, nextLow, 9.0, 0.05);
        ASSERT_EQ(running.next(nextX, nextLow), expected) << "sample " << i;
        x = nextX;
        low = nextLow;
    }
}

// Eight steps at a time, in runs of any length, the running form gives what it gives sample
// by sample, bit for bit: steps through and beyond both rails, stretches held at a rail
// (steps too short for the quotient), a NaN, crossed rails and a knee of 0.
TEST(SoftRailsMean, WideRunsMatchTheRunningFormExactly) {
    if (!kv::processorHasAvx512()) GTEST_SKIP() << "no AVX-512 on this processor";
    std::vector<double> xs, lows;
    for (int i = 0; i < 1500; ++i) {
        double x = 4.0 + 14.0 * std::sin(0.013 * i) + 0.3 * std::sin(1.7 * i);
        if (i % 300 > 250) x = 9.0;  // held at the high rail
        if (i % 300 < 20) x = std::min(x, 0.5 + 1e-9 * i);  // held near the low rail
        xs.push_back(x);
        lows.push_back(i % 500 == 321 ? 9.5 : 0.5 + 0.4 * std::sin(0.013 * i + 0.4));  // one crossing
    }
    xs[777] = std::numeric_limits<double>::quiet_NaN();
    for (double const knee : {0.05, 0.0}) {
        for (std::size_t const run : {1, 7, 8, 9, 64, 65, 200}) {
            SCOPED_TRACE(testing::Message() << "knee " << knee << ", runs of " << run);
            kv::dsp::circuit::SoftRailsRunningMean single, wide;
            single.start(4.0, 0.5, 9.0, knee);
            wide.start(4.0, 0.5, 9.0, knee);
            std::vector<double> out = xs;
            for (std::size_t at = 0; at < xs.size(); at += run)
                wide.runWide(out.data() + at, lows.data() + at, std::min(run, xs.size() - at));
            for (std::size_t i = 0; i < xs.size(); ++i) {
                double const expected = single.next(xs[i], lows[i]);
                if (std::isnan(expected))
                    ASSERT_TRUE(std::isnan(out[i])) << "sample " << i;
                else
                    ASSERT_EQ(out[i], expected) << "sample " << i;
            }
        }
    }
}

}  // namespace
