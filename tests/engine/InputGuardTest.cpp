/*
 * These tests check an automatic gain reduction that judges its input in windows of 10 ms. Two
 * windows in a row above full scale lower a correction, which is added in decibels to a base gain.
 * Each test prepares a guard, gives it settings and then feeds it windows with chosen peaks, since
 * new settings restart the correction.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/engine/InputGuard.h"

namespace {

constexpr std::size_t window = 480;  // 10 ms at 48 kHz

float dbToGain(double db) {
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

/// Feeds windows of the given peaks (dB) in pieces of `piece` frames; gives the last
/// gain returned.
float feed(kv::InputGuard& guard, std::vector<double> const& windowPeaksDb, std::size_t piece = window) {
    std::vector<float> samples;
    for (double const db : windowPeaksDb) {
        // The quiet level of 0.01 is -40 dB, so the single sample in the middle decides the
        // window's peak.
        std::vector<float> one(window, 0.01f);
        one[window / 2] = dbToGain(db);
        samples.insert(samples.end(), one.begin(), one.end());
    }
    float gain = 0.0f;
    // The samples are built before this scope opens, so no vector grows inside it.
    kv::test::AudioThreadScope audio("InputGuard::process");
    for (std::size_t at = 0; at < samples.size(); at += piece)
        gain =
            guard.process(std::span<float const>(samples).subspan(at, std::min(piece, samples.size() - at)));
    return gain;
}

TEST(InputGuard, DisabledGivesTheBaseGain) {
    struct Case {
        float gainDb;
        float expected;
    };
    // The stored correction of -10 dB must have no effect while the guard is off. At -100 dB the
    // plain formula would give 0.00001, which is outside the tolerance, so the gain has to be a
    // real zero.
    for (Case const test : {Case{0.0f, 1.0f}, Case{-6.0f, dbToGain(-6.0)}, Case{-100.0f, 0.0f}}) {
        kv::InputGuard guard;
        guard.prepare(48000.0);
        guard.setSettings(test.gainDb, false, -10.0f);
        float const gain = feed(guard, {20.0, 20.0, 20.0});
        if (test.gainDb == 0.0f) {
            EXPECT_EQ(gain, 1.0f);
        } else {
            EXPECT_NEAR(gain, test.expected, 1e-6f) << test.gainDb;
        }
    }
}

TEST(InputGuard, TwoClippedWindowsInARowLowerTheCorrection) {
    struct Case {
        char const* what;
        std::vector<double> peaksDb;
        std::size_t piece;
        float correctionDb;
    };
    // Peaks 2 dB over give -(2 + 3) = -5 dB, and a third such window is then at -3 dB and changes
    // nothing. A window that doesn't clip breaks the run. Peaks of 40 dB would ask for -43 dB and
    // stop at -30, where they stay although they still clip.
    std::vector<Case> const cases = {
        {"one clipped window", {2.0, -10.0, 2.0, -10.0}, window, 0.0f},
        {"two in a row: overshoot + 3 dB", {2.0, 2.0}, window, -5.0f},
        {"windows span pieces", {2.0, 2.0}, 100, -5.0f},
        {"the third is judged with the new correction", {2.0, 2.0, 2.0}, window, -5.0f},
        {"repeated clipping stops at -30 dB", std::vector<double>(6, 40.0), window, -30.0f},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        kv::InputGuard guard;
        guard.prepare(48000.0);
        guard.setSettings(0.0f, true, 0.0f);
        float const gain = feed(guard, test.peaksDb, test.piece);
        EXPECT_NEAR(guard.correctionDb(), test.correctionDb, 1e-3f);
        EXPECT_NEAR(gain, dbToGain(test.correctionDb), 1e-5f);
    }
}

TEST(InputGuard, BaseGainCountsAndNewSettingsRestartTheCorrection) {
    kv::InputGuard guard;
    guard.prepare(48000.0);
    // -4 dB peaks through +6 dB of gain are 2 dB over.
    guard.setSettings(6.0f, true, 0.0f);
    // The gain returned is base plus correction: 6 - 5 = 1 dB.
    EXPECT_NEAR(feed(guard, {-4.0, -4.0}), dbToGain(1.0), 1e-4f);
    EXPECT_NEAR(guard.correctionDb(), -5.0f, 1e-3f);

    // The stored -12 dB takes the place of the -5 dB found above.
    guard.setSettings(0.0f, true, -12.0f);
    EXPECT_NEAR(feed(guard, {-20.0}), dbToGain(-12.0), 1e-5f);
    EXPECT_NEAR(guard.correctionDb(), -12.0f, 1e-6f);
    guard.setSettings(0.0f, true, -50.0f);  // the stored value is clamped
    (void)feed(guard, {-20.0});
    EXPECT_EQ(guard.correctionDb(), -30.0f);
}

}  // namespace
