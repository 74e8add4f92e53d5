#include "kv/cab/CabModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using kv::cab::CabModel;
using kv::cab::MicPlacement;
using kv::cab::Peak;
using kv::cab::Response;

namespace {

/// A flat speaker, so that only the terms under test shape the level.
CabModel flatModel(double coneDiameter = 0.3) {
    CabModel model;
    model.speaker.points = {{1.0, 0.0}, {1e6, 0.0}};
    model.coneDiameter = coneDiameter;
    return model;
}

/// J1 by its power series: a reference independent of the polynomial approximation.
double besselJ1(double x) {
    double sum = 0.0, term = x / 2.0;
    for (int m = 0; m < 60; ++m) {
        sum += term;
        term *= -(x / 2.0) * (x / 2.0) / ((m + 1.0) * (m + 2.0));
    }
    return sum;
}

}  // namespace

TEST(CabResponse, InterpolatesInLogFrequencyAndExtendsTheEnds) {
    Response const response{{{100.0, 0.0}, {1000.0, -20.0}}, {}};
    EXPECT_NEAR(response.levelDb(10.0), 20.0, 1e-9);
    EXPECT_NEAR(response.levelDb(10000.0), -40.0, 1e-9);
    EXPECT_NEAR(response.levelDb(std::sqrt(100.0 * 1000.0)), -10.0, 1e-9);
    EXPECT_NEAR(response.levelDb(316.0), -10.0, 0.01);
    Response const threePoints{{{100.0, 0.0}, {200.0, 6.0}, {400.0, 0.0}}, {}};
    EXPECT_NEAR(threePoints.levelDb(200.0), 6.0, 1e-9);
    EXPECT_NEAR(threePoints.levelDb(800.0), -6.0, 1e-9);
    EXPECT_NEAR(threePoints.levelDb(50.0), -6.0, 1e-9);
    Response const steep{{{100.0, 0.0}, {101.0, -200.0}}, {}};
    EXPECT_EQ(steep.levelDb(10000.0), -150.0);
    EXPECT_EQ(Response{}.levelDb(1234.0), 0.0);
}

TEST(CabResponse, PeaksAddTheirGainAtTheCentre) {
    Response withPeak{{{100.0, 0.0}, {1000.0, -20.0}}, {Peak{400.0, 2.0, 6.0}}};
    Response without{{{100.0, 0.0}, {1000.0, -20.0}}, {}};
    EXPECT_NEAR(withPeak.levelDb(400.0) - without.levelDb(400.0), 6.0, 1e-9);
    EXPECT_NEAR(withPeak.levelDb(4.0) - without.levelDb(4.0), 0.0, 0.01);
    EXPECT_NEAR(withPeak.levelDb(40000.0) - without.levelDb(40000.0), 0.0, 0.01);
    EXPECT_GT(withPeak.levelDb(300.0) - without.levelDb(300.0), 0.5);
    // A q below 0.1 counts as 0.1.
    Response const narrowest{{}, {Peak{400.0, 0.05, -12.0}}};
    Response const floor{{}, {Peak{400.0, 0.1, -12.0}}};
    Response const wider{{}, {Peak{400.0, 0.2, -12.0}}};
    EXPECT_DOUBLE_EQ(narrowest.levelDb(150.0), floor.levelDb(150.0));
    EXPECT_NE(floor.levelDb(150.0), wider.levelDb(150.0));
    EXPECT_NEAR(narrowest.levelDb(400.0), -12.0, 1e-9);
}

TEST(CabLevel, CentredMicrophoneHasNoDirectivityLoss) {
    // At 20 kHz the proximity lift has faded to almost nothing, so a flat speaker reads 0 dB.
    EXPECT_NEAR(kv::cab::cabLevelDb(flatModel(), {0.0, 1.0}, 20000.0), 0.0, 0.002);
    for (double hz : {50.0, 500.0, 5000.0, 20000.0}) {
        SCOPED_TRACE(hz);
        EXPECT_DOUBLE_EQ(kv::cab::cabLevelDb(flatModel(), {-0.5, 1.0}, hz), kv::cab::cabLevelDb(flatModel(), {0.0, 1.0}, hz));
    }
}

TEST(CabLevel, OffAxisMicrophoneLosesTrebleLikeAPiston) {
    CabModel const model = flatModel(0.6);
    auto const loss = [&](double position, double hz) {
        return kv::cab::cabLevelDb(model, {position, 0.5}, hz) - kv::cab::cabLevelDb(model, {0.0, 0.5}, hz);
    };
    EXPECT_NEAR(loss(1.0, 20.0), 0.0, 0.01);
    double previous = 0.0;
    for (double hz = 50.0; hz <= 20000.0; hz *= 1.25) {
        double const now = loss(1.0, hz);
        EXPECT_LE(now, previous + 1e-12) << hz << " Hz";
        EXPECT_GE(now, 10.0 * std::log10(0.03)) << hz << " Hz";
        previous = now;
    }
    // Above about 730 Hz the cone's k × a is held at 4: v = 4 sin(atan(0.3 / 0.305)).
    double const v = 4.0 * std::sin(std::atan(0.3 / 0.305));
    double const d = 2.0 * besselJ1(v) / v;
    EXPECT_NEAR(loss(1.0, 5000.0), 10.0 * std::log10(0.97 * d * d + 0.03), 1e-6);
    EXPECT_DOUBLE_EQ(loss(7.0, 5000.0), loss(1.0, 5000.0));  // positions clamp to the edge
}

TEST(CabLevel, CloseMicrophonesLiftTheLowEnd) {
    CabModel const model = flatModel();
    double const close = kv::cab::cabLevelDb(model, {0.0, 1.0}, 60.0);
    double const far = kv::cab::cabLevelDb(model, {0.0, 100.0}, 60.0);
    EXPECT_GT(close - far, 3.0);
    EXPECT_GT(close, 0.0);
    EXPECT_NEAR(kv::cab::cabLevelDb(model, {0.0, 1.0}, 15000.0) - kv::cab::cabLevelDb(model, {0.0, 100.0}, 15000.0), 0.0, 0.01);
    // Distances below half a centimetre count as half a centimetre.
    EXPECT_DOUBLE_EQ(kv::cab::cabLevelDb(model, {0.0, 0.0}, 60.0), kv::cab::cabLevelDb(model, {0.0, 0.5}, 60.0));
}

TEST(CabLevel, OpenBackCancelsTheLowEnd) {
    CabModel closed = flatModel();
    closed.depth = 0.25;
    CabModel open = closed;
    open.openBack = true;
    auto const cancel = [&](double hz) {
        return kv::cab::cabLevelDb(open, {0.0, 1.0}, hz) - kv::cab::cabLevelDb(closed, {0.0, 1.0}, hz);
    };
    // |2 sin(π f depth / c)| reaches 1 at f = c / (6 × depth), about 228.7 Hz.
    EXPECT_NEAR(cancel(343.0 / 1.5), 0.0, 1e-9);
    EXPECT_NEAR(cancel(10.0), -26.8, 0.05);
    EXPECT_NEAR(cancel(0.001), -60.0, 1e-9);
    for (double hz = 1.0; hz < 20000.0; hz *= 1.1) {
        EXPECT_LE(cancel(hz), 1e-12);
        EXPECT_GE(cancel(hz), -60.0);
    }
}

TEST(CabLevel, AddsTheMicResponseAndTheBoxResonance) {
    CabModel model = flatModel();
    double const base = kv::cab::cabLevelDb(model, {0.0, 1.0}, 1000.0);
    model.mic.points = {{100.0, -3.0}, {10000.0, -3.0}};
    model.resonance = Peak{1000.0, 4.0, 5.0};
    EXPECT_NEAR(kv::cab::cabLevelDb(model, {0.0, 1.0}, 1000.0) - base, 2.0, 1e-9);
}
