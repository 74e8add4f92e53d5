/*
 * Checks a precomputed table of a triode working into a plate load, read by grid voltage through
 * at(). Values are compared with a direct solution of the tube on its load, slopes with finite
 * differences, and the stored integral with numerical integration. Further tests cover reads
 * outside the table's range, extreme constructor arguments, and sharing one table between threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <vector>

#include "Bisect.h"
#include "kv/dsp/TriodeLoadLine.h"

namespace {

using kv::dsp::TriodeLoadLine;
using kv::test::plateOnLoadLine;

TriodeLoadLine const& line() {
    return kv::dsp::standardPreampLine();
}

TEST(TriodeLoadLine, HoldsOneRowPerSixtyFourthOfAVoltFromMinus16To2) {
    // 18 V at 64 rows per volt makes 1152 intervals, and the closing row at 2 V brings the count
    // to 1153.
    EXPECT_EQ(line().segments().size(), 1153u);
    EXPECT_EQ(line().dropIntegrals().size(), 1153u);
    EXPECT_EQ(line().supplyVoltage(), 300.0);
    EXPECT_EQ(line().plateLoad(), 100e3);
    auto const& last = line().segments().back();
    EXPECT_EQ(last[1], 0.0);
    EXPECT_EQ(last[2], 0.0);
    EXPECT_EQ(last[3], 0.0);
    EXPECT_EQ(last[6], 0.0);
    EXPECT_EQ(last[7], 0.0);
}

TEST(TriodeLoadLine, SharedLineIsBuiltOnceForAllThreads) {
    std::vector<std::future<TriodeLoadLine const*>> calls;
    // The async launch policy forces a separate thread for each call; the default policy could
    // defer the work to get() and run it on this thread.
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [] { return &kv::dsp::standardPreampLine(); }));
    for (auto& call : calls) EXPECT_EQ(call.get(), &line());
}

// Between the table's rows as well as on them.
TEST(TriodeLoadLine, PlateVoltageFollowsTheTubeOnItsLoad) {
    // The step is not a multiple of the 1/64 V row spacing, so the readings fall at varying
    // positions between rows.
    for (double vgk = -15.9; vgk < 2.0; vgk += 0.0371) {
        EXPECT_NEAR(line().at(vgk).plateVoltage, plateOnLoadLine(vgk), 5e-3) << vgk << " V";
        // Grid current spans several orders of magnitude, so the tolerance is a 0.1 % ratio rather
        // than a fixed current.
        EXPECT_NEAR(line().at(vgk).gridCurrent, kv::dsp::twelveAX7.gridCurrent(vgk),
                    1e-3 * kv::dsp::twelveAX7.gridCurrent(vgk))
            << vgk << " V";
    }
}

TEST(TriodeLoadLine, IsMonotoneWithMatchingSlopes) {
    auto previous = line().at(-16.0);
    // This gives 16 steps per table row, and as a power of two it adds up without rounding, so the
    // row voltages are hit exactly.
    double const h = 1.0 / 1024.0;
    for (double vgk = -16.0 + h; vgk <= 2.0; vgk += h) {
        auto const p = line().at(vgk);
        ASSERT_LE(p.plateVoltage, previous.plateVoltage) << vgk << " V";
        ASSERT_GE(p.gridCurrent, previous.gridCurrent) << vgk << " V";
        ASSERT_LE(p.plateSlope, 0.0);
        ASSERT_GE(p.gridSlope, 0.0);
        // The slopes are the derivatives of the curves they come with.
        double const mid = vgk - h / 2;
        // A difference across one step best approximates the slope at its midpoint; comparing it
        // with the slope at either end would add an error proportional to h.
        auto const m = line().at(mid);
        if (vgk < 1.99) {
            EXPECT_NEAR((p.plateVoltage - previous.plateVoltage) / h, m.plateSlope,
                        1e-3 + 1e-3 * std::abs(m.plateSlope))
                << mid << " V";
            EXPECT_NEAR((p.gridCurrent - previous.gridCurrent) / h, m.gridSlope, 1e-9 + 1e-3 * m.gridSlope)
                << mid << " V";
        }
        previous = p;
    }
}

// The drop integral is the antiderivative of the drop across the load: check it against
// Simpson's rule over the interpolated curve.
TEST(TriodeLoadLine, DropIntegralIsTheAreaUnderTheDrop) {
    auto const drop = [](double v) { return 300.0 - line().at(v).plateVoltage; };
    double area = 0.0;
    double const h = 1.0 / 256.0;
    // Each panel is a quarter of a row wide, so none straddles a row boundary. The sum starts at
    // -16 V, so the check also requires the stored integral to be zero there.
    for (double v = -16.0; v < 1.75 - h / 2; v += h)
        area += h / 6 * (drop(v) + 4 * drop(v + h / 2) + drop(v + h));
    EXPECT_NEAR(line().at(1.75).dropIntegral, area, 1e-6 * area);
    // Row 1024 lies at -16 + 1024 / 64 = 0 V.
    EXPECT_NEAR(line().dropIntegrals()[64 * 16], line().at(0.0).dropIntegral, 1e-9);
    for (double const v : {-12.3, -1.2, 0.4, 1.99})
        EXPECT_NEAR((line().at(v + 1e-5).dropIntegral - line().at(v - 1e-5).dropIntegral) / 2e-5, drop(v),
                    1e-5)
            << v << " V";
}

TEST(TriodeLoadLine, BeyondTheRangeHoldsThePlateAndExtendsTheGridCurrent) {
    auto const low = line().at(-20.0), lowEnd = line().at(-16.0);
    EXPECT_EQ(low.plateVoltage, lowEnd.plateVoltage);
    EXPECT_EQ(low.plateSlope, 0.0);
    EXPECT_EQ(low.gridCurrent, lowEnd.gridCurrent);

    auto const high = line().at(3.0), highEnd = line().at(2.0);
    EXPECT_EQ(high.plateVoltage, highEnd.plateVoltage);
    EXPECT_EQ(high.plateSlope, 0.0);
    EXPECT_GT(highEnd.gridSlope, 0.0);
    // 3 V lies 1 V past the end, so the grid current grows by one volt's worth of the end slope.
    // The integral below grows by the constant end drop times the same 1 V.
    EXPECT_NEAR(high.gridCurrent, highEnd.gridCurrent + highEnd.gridSlope * 1.0, 1e-15);
    EXPECT_NEAR(high.dropIntegral, highEnd.dropIntegral + (300.0 - highEnd.plateVoltage), 1e-9);
}

TEST(TriodeLoadLine, ClampsSupplyAndLoadToOne) {
    // Both arguments lie below the minimum of 1, one negative and one zero, so each must be raised
    // to it. The plate must then stay between 0 V and the 1 V supply.
    TriodeLoadLine const tiny(kv::dsp::twelveAX7, -5.0, 0.0);
    EXPECT_EQ(tiny.supplyVoltage(), 1.0);
    EXPECT_EQ(tiny.plateLoad(), 1.0);
    for (double v = -16.0; v <= 2.0; v += 0.5) {
        auto const p = tiny.at(v);
        EXPECT_TRUE(std::isfinite(p.plateVoltage) && std::isfinite(p.dropIntegral));
        EXPECT_GE(p.plateVoltage, 0.0);
        EXPECT_LE(p.plateVoltage, 1.0);
    }
}

}  // namespace
