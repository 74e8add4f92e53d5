/*
 * Checks a one-pole high-pass filter by its settled response and by its stored pole, gain and
 * state. The cases cover cutoff clamping, rejected sample rates, use before preparation, and
 * recovery from non-finite input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AudioThreadGuard.h"
#include "TestSignals.h"
#include "kv/dsp/DcBlocker.h"

namespace {

using kv::dsp::DcBlocker;
using kv::test::steadySineGain;
using kv::test::toDb;

TEST(DcBlocker, RemovesDcAndPassesTheAudioBand) {
    DcBlocker blocker;
    blocker.prepare(48000, 5);
    float y = 1.0f;
    // One second at a 5 Hz cutoff shrinks the step by about e^-31, far below the 1e-6 limit.
    for (int i = 0; i < 48000; ++i) y = blocker.process(1.0f);
    EXPECT_LT(std::abs(y), 1e-6f);

    struct Case {
        double cutoffHz, probeHz, expectedDb;
    };
    // A first-order slope gives 1/sqrt(2) at the cutoff, and a tenth of the cutoff gives
    // 0.1/sqrt(1.01), about -20.04 dB, inside the tolerance.
    for (Case c : {Case{20, 20, -3.0103}, Case{20, 1000, 0.0}, Case{20, 2, -20.0}}) {
        SCOPED_TRACE(c.probeHz);
        DcBlocker b;
        b.prepare(48000, c.cutoffHz);
        EXPECT_NEAR(toDb(steadySineGain([&](float x) { return b.process(x); }, c.probeHz, 48000)), c.expectedDb,
                    0.05);
    }
}

TEST(DcBlocker, ClampsTheCutoffAndIgnoresInvalidRates) {
    DcBlocker atZero, atFloor;
    atZero.prepare(48000, 0);
    atFloor.prepare(48000, 0.1);
    EXPECT_EQ(atZero.pole, atFloor.pole);
    EXPECT_EQ(atZero.gain, atFloor.gain);
    for (double rate : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        SCOPED_TRACE(rate);
        DcBlocker blocker = atFloor;
        // A nonzero state shows that a rejected rate leaves the history alone as well as the
        // coefficients.
        blocker.previousInput = 0.25;
        blocker.prepare(rate, 1000);
        EXPECT_EQ(blocker.pole, atFloor.pole);
        EXPECT_EQ(blocker.gain, atFloor.gain);
        EXPECT_EQ(blocker.previousInput, 0.25);
    }
}

TEST(DcBlocker, PassesAudioThroughUntilPreparedAndFlushesDecayToZero) {
    DcBlocker fresh;
    for (float x : {0.5f, 0.5f, -1.0f, 0.125f}) EXPECT_EQ(fresh.process(x), x);
    DcBlocker blocker;
    blocker.prepare(48000, 50);
    kv::test::AudioThreadScope audio("DcBlocker::process");
    blocker.process(1.0f);
    for (int i = 0; i < 48000; ++i) blocker.process(0.0f);
    // The decay alone reaches only about e^-314, which a double still holds, so exact zero needs
    // an explicit flush.
    EXPECT_EQ(blocker.previousOutput, 0.0);
}

TEST(DcBlocker, RecoversFromNaNAndInfiniteInput) {
    DcBlocker blocker;
    blocker.prepare(48000, 20);
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(kv::test::differenceAfterBadSample(blocker, bad,
                                                     [](DcBlocker& f, float x) { return f.process(x); }),
                  0.0);
    }
}

}  // namespace
