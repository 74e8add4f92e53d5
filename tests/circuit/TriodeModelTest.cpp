/*
 * Checks the 12AX7 equations themselves, without a load or circuit: the sign and growth of the
 * plate current, the amplification factor, and the grid current from leakage to conduction.
 */
#include <gtest/gtest.h>

#include <utility>

#include "kv/dsp/TriodeModel.h"

namespace {

constexpr auto tube = kv::dsp::twelveAX7;

TEST(TriodeModel, NoPlateCurrentWithoutPlateVoltage) {
    for (double const vp : {0.0, -1.0, -300.0})
        for (double const vgk : {-4.0, 0.0, 2.0}) EXPECT_EQ(tube.plateCurrent(vp, vgk), 0.0);
    EXPECT_GT(tube.plateCurrent(1.0, 0.0), 0.0);
}

TEST(TriodeModel, PlateCurrentRisesWithBothVoltages) {
    // Starting from zero also makes the first reading prove that some current flows, even at -6 V
    // on the grid.
    double previous = 0.0;
    for (double vgk = -6.0; vgk <= 1.0; vgk += 0.25) {
        double const now = tube.plateCurrent(250.0, vgk);
        EXPECT_GT(now, previous) << vgk << " V";
        previous = now;
    }
    // The second sweep begins at only 10 V of plate, so it needs a fresh start instead of the last
    // current of the grid sweep.
    previous = 0.0;
    for (double vp = 10.0; vp <= 400.0; vp += 10.0) {
        double const now = tube.plateCurrent(vp, -1.5);
        EXPECT_GT(now, previous) << vp << " V";
        previous = now;
    }
}

// A conducting 12AX7 trades 1 V of grid for about mu = 100 V of plate at constant current.
TEST(TriodeModel, AmplificationFactorIsMuWhereTheTubeConducts) {
    for (auto const& [vp, vgk] : {std::pair{250.0, -1.0}, std::pair{150.0, -0.5}, std::pair{200.0, -1.0}}) {
        double const h = 1e-4;
        double const gm = (tube.plateCurrent(vp, vgk + h) - tube.plateCurrent(vp, vgk - h)) / (2 * h);
        double const gp = (tube.plateCurrent(vp + h, vgk) - tube.plateCurrent(vp - h, vgk)) / (2 * h);
        // The ratio of the two slopes is the plate voltage change that offsets one volt of grid
        // change.
        EXPECT_NEAR(gm / gp, 100.0, 5.0) << vp << " V, " << vgk << " V";
    }
}

TEST(TriodeModel, GridLeaksBelowCutOffAndConductsAboveZero) {
    EXPECT_DOUBLE_EQ(tube.gridCurrent(-10.0), 2e-8);
    EXPECT_DOUBLE_EQ(tube.gridCurrent(-3.0), 2e-8);
    EXPECT_NEAR(tube.gridCurrent(1.0), 6e-4, 1e-6);  // gridScale at +1 V, where the knee is passed
    // At 0 V the grid must draw less than a thirtieth of its 1 V current.
    EXPECT_LT(tube.gridCurrent(0.0), 2e-5);
    EXPECT_GT(tube.gridCurrent(2.0), tube.gridCurrent(1.0));
}

}  // namespace
