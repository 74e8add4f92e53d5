// The input fix: the lift law, the manual peak and its glide, the hiss guard, and the
// automatic measurement with its engage and release thresholds.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Measures.h"
#include "ModuleRig.h"
#include "Signals.h"
#include "kv/modules/input/InputFix.h"

namespace {

using kv::modules::InputFix;
using FixRig = kv::test::ModuleRig<InputFix>;

using kv::test::rate;
constexpr double pi = std::numbers::pi;

std::size_t seconds(double s) {
    return static_cast<std::size_t>(s * rate);
}

TEST(InputFix, LiftLaw) {
    struct Case {
        double lossDb;
        double liftDb;
    };
    // A loss up to 0 asks for nothing; the largest lift makes up 21.10061 dB.
    Case const cases[] = {{-3.0, 0.0}, {0.0, 0.0}, {21.10061, 24.0}, {30.0, 24.0}, {NAN, 0.0}};
    for (Case const& c : cases) EXPECT_EQ(InputFix::amountForLoss(c.lossDb), c.liftDb) << c.lossDb;
    EXPECT_NEAR(InputFix::balanceChangeFor(24.0), 21.10061, 1e-4);
    EXPECT_EQ(InputFix::balanceChangeFor(0.0), 0.0);
    // Every lift the law gives is a whole half decibel and undoes the loss to within it.
    for (double loss = 0.5; loss < 21.0; loss += 0.37) {
        double const lift = InputFix::amountForLoss(loss);
        EXPECT_EQ(lift * 2.0, std::round(lift * 2.0)) << loss;
        EXPECT_NEAR(InputFix::balanceChangeFor(lift), loss, 0.5) << loss;
    }
    // Engaged from a 5 dB loss (a balance of -18 dB) on.
    EXPECT_EQ(InputFix::amountForBalance(-13.0), 0.0);
    EXPECT_EQ(InputFix::amountForBalance(-17.9), 0.0);
    EXPECT_GT(InputFix::amountForBalance(-18.0), 0.0);
    // A peak of the lift at 3750 Hz, Q 1.4: a decade below, |1 + 3j x 0.1/1.4 / 0.99|.
    EXPECT_NEAR(InputFix::responseDb(12.0, 3750.0), 12.0, 1e-9);
    EXPECT_NEAR(InputFix::responseDb(12.0, 375.0), 0.32, 0.01);
}

TEST(InputFix, OffAndZeroPassesTheInputUntouched) {
    FixRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
    rig.prepare();
    rig.set("auto", 0);
    rig.set("amount", 0);
    rig.instance.reset();
    auto const x = kv::test::gaussianNoise(seconds(0.5), 0.2, 3);
    auto const y = rig.renderMono(x, 64);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], x[i]) << i;
    EXPECT_EQ(rig.read()[0], 0.0f);
}

TEST(InputFix, ManualLiftIsAPeakAt3750HzThatGlidesAt48DbPerSecond) {
    FixRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
    rig.prepare();
    rig.set("auto", 0);
    rig.set("amount", 12);
    rig.instance.reset();
    // A reset applies the amount at once.
    EXPECT_EQ(rig.read()[0], 12.0f);

    // Hiss first, so the guard knows the floor, then a tone well above it.
    struct Case {
        double hz;
        double gainDb;
        double tolerance;
    };
    // Off the centre, the analogue peak at the bilinear transform's warped frequency:
    // 375 Hz sits at 0.0986 of the centre (0.315 dB), 12 kHz at 4.01 times it (1.81 dB).
    Case const cases[] = {{3750.0, 12.0, 0.15}, {375.0, 0.315, 0.05}, {12000.0, 1.81, 0.08}};
    for (Case const& c : cases) {
        rig.instance.reset();
        auto x = kv::test::gaussianNoise(seconds(1.4), 1e-4, 9);
        auto const tone = kv::test::sine(c.hz, rate, x.size(), 0.2);
        for (std::size_t i = seconds(1.0); i < x.size(); ++i) x[i] += tone[i];
        auto const y = rig.renderMono(x, 64);
        double const gain =
            kv::test::levelDb(y, seconds(1.1), x.size()) - kv::test::levelDb(x, seconds(1.1), x.size());
        EXPECT_NEAR(gain, c.gainDb, c.tolerance) << c.hz << " Hz";
    }

    // From 0 to 12 dB takes 250 ms.
    rig.set("amount", 0);
    rig.renderMono(std::vector<float>(seconds(0.5), 0.0f), 64);
    EXPECT_EQ(rig.read()[0], 0.0f);
    rig.set("amount", 12);
    rig.renderMono(std::vector<float>(seconds(0.125), 0.0f), 64);
    EXPECT_NEAR(rig.read()[0], 6.0f, 0.1f);
    rig.renderMono(std::vector<float>(seconds(0.13), 0.0f), 64);
    EXPECT_EQ(rig.read()[0], 12.0f);
}

TEST(InputFix, HissGuardKeepsTheLiftOffSteadyHiss) {
    FixRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
    rig.prepare();
    rig.set("auto", 0);
    rig.set("amount", 12);
    rig.instance.reset();
    auto const x = kv::test::gaussianNoise(seconds(2.0), 1e-3, 5);
    auto const y = rig.renderMono(x, 64);
    // Before the floor is known (12 steady 50 ms frames) the lift raises the hiss ...
    double const early =
        kv::test::levelDb(y, seconds(0.1), seconds(0.5)) - kv::test::levelDb(x, seconds(0.1), seconds(0.5));
    EXPECT_GT(early, 3.0);
    // ... after it, hardly at all.
    double const late =
        kv::test::levelDb(y, seconds(1.2), x.size()) - kv::test::levelDb(x, seconds(1.2), x.size());
    EXPECT_LT(late, 1.0);
}

/// Playing with rests: 0.5 s of a low tone (150 Hz) with a treble tone (3750 Hz) set to a
/// treble balance of `balanceDb` as the measuring bands see it, then 0.3 s of faint hiss.
std::vector<float> playing(double balanceDb, double totalSeconds, unsigned seed) {
    // The measuring bands are eighth-order Butterworth band-passes (82.4..329.6 Hz and
    // 2650..5300 Hz); what they take off each tone is put back so the balance is exact.
    auto bandDb = [](double hz, double lowHz, double highHz) {
        auto warp = [](double f) { return std::tan(pi * f / rate); };
        double const hp = std::pow(warp(lowHz) / warp(hz), 8.0);
        double const lp = std::pow(warp(hz) / warp(highHz), 8.0);
        return -10.0 * std::log10(1.0 + hp) - 10.0 * std::log10(1.0 + lp);
    };
    double const lowAmp = 0.3;
    double const trebleDb = balanceDb + bandDb(150.0, 82.4, 329.6) - bandDb(3750.0, 2650.0, 5300.0);
    double const trebleAmp = lowAmp * std::pow(10.0, trebleDb / 20.0);
    std::size_t const frames = seconds(totalSeconds);
    auto x = kv::test::gaussianNoise(frames, 3e-4, seed);
    auto const low = kv::test::sine(150.0, rate, frames, lowAmp);
    auto const treble = kv::test::sine(3750.0, rate, frames, trebleAmp);
    std::size_t const period = seconds(0.8);
    for (std::size_t i = 0; i < frames; ++i)
        if (i % period < seconds(0.5)) x[i] += low[i] + treble[i];
    return x;
}

TEST(InputFix, AutomaticLiftFromTheMeasuredBalance) {
    struct Case {
        double balanceDb;
        float liftDb;  // amountForLoss of the loss from -13 dB, once engaged
    };
    Case const cases[] = {{-13.0, 0.0f}, {-17.5, 0.0f}, {-19.0, 7.5f}, {-40.0, 24.0f}};
    for (Case const& c : cases) {
        FixRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
        rig.prepare();
        auto const x = playing(c.balanceDb, 12.0, 11);
        rig.renderMono(x, 512);
        EXPECT_NEAR(rig.module().measuredTrebleBalanceDb(), c.balanceDb, 0.15) << c.balanceDb;
        EXPECT_GT(rig.module().measuredSeconds(), 5.0);
        // The lift has reached its target at 6 dB/s.
        EXPECT_EQ(rig.read()[0], c.liftDb) << c.balanceDb;
    }
}

TEST(InputFix, EngagesAtFiveDbOfLossAndReleasesUnderThreeAndAHalf) {
    // Dull playing engages the lift; brighter playing then moves the (never aged)
    // measured balance up step by step. The lift must hold down to a 3.5 dB loss.
    FixRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
    rig.prepare();
    rig.renderMono(playing(-19.0, 4.0, 1), 512);
    ASSERT_GT(rig.module().automaticTargetDb(), 0.0f);
    auto const brighter = playing(-11.0, 24.0, 2);
    bool sawHeld = false;
    bool sawReleased = false;
    for (std::size_t at = 0; at + seconds(0.2) <= brighter.size(); at += seconds(0.2)) {
        std::vector<float> const part(brighter.begin() + static_cast<std::ptrdiff_t>(at),
                                      brighter.begin() + static_cast<std::ptrdiff_t>(at + seconds(0.2)));
        rig.renderMono(part, 512);
        double const loss = -13.0 - rig.module().measuredTrebleBalanceDb();
        float const target = rig.module().automaticTargetDb();
        if (loss >= 3.5 && !sawReleased) {
            EXPECT_GT(target, 0.0f) << "loss " << loss;
            if (loss < 5.0) sawHeld = true;
        }
        if (loss < 3.5) {
            EXPECT_EQ(target, 0.0f) << "loss " << loss;
            sawReleased = true;
        }
        // Once released, 5 dB of loss is needed again.
        if (sawReleased && loss < 5.0) {
            EXPECT_EQ(target, 0.0f) << "loss " << loss;
        }
    }
    EXPECT_TRUE(sawHeld);
    EXPECT_TRUE(sawReleased);
}

TEST(InputFix, ContinuousPlayingWithoutRestsMeasuresNothing) {
    FixRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
    rig.prepare();
    auto x = playing(-25.0, 6.0, 4);
    auto const low = kv::test::sine(150.0, rate, x.size(), 0.3);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = low[i] * 0.5f + x[i] * 0.5f;  // rests filled in
    rig.renderMono(x, 512);
    EXPECT_EQ(rig.module().measuredSeconds(), 0.0);
    EXPECT_EQ(rig.read()[0], 0.0f);
}

}  // namespace
