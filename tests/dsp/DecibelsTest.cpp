#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kv/dsp/Decibels.h"

namespace {

using kv::dsp::dbToGain;
using kv::dsp::gainToDb;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double notANumberDb = std::numeric_limits<double>::quiet_NaN();

// Known pairs, not the formula again: a wrong factor (10 for 20) or a wrong base fails them.
TEST(Decibels, KnownLevelsAndGains) {
    struct Pair {
        double db, gain;
    };
    for (Pair const p :
         {Pair{0.0, 1.0}, Pair{20.0, 10.0}, Pair{-40.0, 0.01}, Pair{6.0206, 2.0}, Pair{-6.0206, 0.5}}) {
        SCOPED_TRACE(p.db);
        EXPECT_NEAR(dbToGain(p.db), p.gain, p.gain * 1e-5);
        EXPECT_NEAR(dbToGain(static_cast<float>(p.db)), static_cast<float>(p.gain), p.gain * 1e-5);
        EXPECT_NEAR(gainToDb(p.gain), p.db, 1e-4);
        EXPECT_NEAR(gainToDb(static_cast<float>(p.gain)), static_cast<float>(p.db), 1e-4);
    }
}

TEST(Decibels, TheFloorIsSilenceAndReadsAsTheFloor) {
    struct Case {
        double db, floorDb, gain;
    };
    for (Case const c : {Case{-100.0, -100.0, 0.0}, Case{-120.0, -100.0, 0.0}, Case{-inf, -60.0, 0.0}}) {
        SCOPED_TRACE(c.db);
        EXPECT_EQ(dbToGain(c.db, c.floorDb), c.gain);
    }
    EXPECT_NEAR(dbToGain(-40.0, -60.0), 0.01, 1e-12);  // just above a floor plays
    EXPECT_EQ(dbToGain(-100.0f, -100.0f), 0.0f);
    EXPECT_TRUE(std::isnan(dbToGain(notANumberDb, -100.0)));

    // Silence, gains under the floor, negative and NaN gains all read the floor.
    for (double const gain : {0.0, 1e-7, -1.0, notANumberDb}) {
        SCOPED_TRACE(gain);
        EXPECT_EQ(gainToDb(gain, -100.0), -100.0);
        EXPECT_EQ(gainToDb(static_cast<float>(gain), -100.0f), -100.0f);
    }
    EXPECT_NEAR(gainToDb(1e-3, -100.0), -60.0, 1e-9);
}

TEST(Decibels, UnflooredEndsFollowTheLogarithm) {
    EXPECT_EQ(dbToGain(-inf), 0.0);
    EXPECT_EQ(dbToGain(inf), inf);
    EXPECT_EQ(gainToDb(0.0), -inf);
    EXPECT_TRUE(std::isnan(gainToDb(-1.0)));
}

// A level taken to a gain and back comes home, in both precisions.
TEST(Decibels, RoundTripsAcrossTheRange) {
    for (double db = -90.0; db <= 30.0; db += 7.5) {
        SCOPED_TRACE(db);
        EXPECT_NEAR(gainToDb(dbToGain(db)), db, 1e-9);
        EXPECT_NEAR(gainToDb(dbToGain(static_cast<float>(db))), static_cast<float>(db), 1e-4);
    }
}

}  // namespace
