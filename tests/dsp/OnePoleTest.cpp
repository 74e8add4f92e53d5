/*
 * Tests the one-pole filter's frequency response, its cutoff limits and how its state behaves on
 * silence and on bad input. Gains are measured by running steady sines through the filter, while
 * the other tests compare the public coefficient and state exactly. Processing is always per
 * sample, after setCutoff has set the coefficient.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AudioThreadGuard.h"
#include "TestSignals.h"
#include "kv/dsp/OnePole.h"

namespace {

using kv::dsp::OnePole;
using kv::test::steadySineGain;
using kv::test::toDb;

TEST(OnePole, LowAndHighPassAreThreeDecibelsDownAtTheCutoff) {
    struct Case {
        double rate, cutoffHz, probeHz, lowDb, highDb;
    };
    // First order: 20 dB per decade away from the corner.
    for (Case c : {Case{48000, 1000, 1000, -3.0103, -3.0103}, Case{96000, 20000, 20000, -3.0103, -3.0103},
                   Case{48000, 100, 1000, -20.04, -0.04}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, cutoff " << c.cutoffHz);
        OnePole low, high;
        low.setCutoff(c.rate, c.cutoffHz);
        high.setCutoff(c.rate, c.cutoffHz);
        EXPECT_NEAR(toDb(steadySineGain([&](float x) { return low.process(x); }, c.probeHz, c.rate)), c.lowDb,
                    0.05);
        // The high-pass is the input minus the low-pass. At ten times the cutoff the low-pass gain
        // is 1/sqrt(101), or -20.04 dB, and the remainder 10/sqrt(101), or -0.04 dB.
        EXPECT_NEAR(toDb(steadySineGain([&](float x) { return x - high.process(x); }, c.probeHz, c.rate)), c.highDb,
                    0.05);
    }
}

TEST(OnePole, ClampsTheCutoffAndIgnoresInvalidRates) {
    OnePole atZero, atFloor, atTop, aboveTop;
    // The cutoff is held between 1 Hz and 0.49 of the rate, here 23520 Hz.
    atZero.setCutoff(48000, 0);
    atFloor.setCutoff(48000, 1);
    EXPECT_EQ(atZero.coefficient, atFloor.coefficient);
    atTop.setCutoff(48000, 0.49 * 48000);
    aboveTop.setCutoff(48000, 40000);
    EXPECT_EQ(atTop.coefficient, aboveTop.coefficient);

    for (double rate : {0.0, -48000.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        SCOPED_TRACE(rate);
        OnePole filter = atFloor;
        // A nonzero state reveals whether a rejected rate resets the filter.
        filter.state = 0.5f;
        filter.setCutoff(rate, 1000);
        EXPECT_EQ(filter.coefficient, atFloor.coefficient);
        EXPECT_EQ(filter.state, 0.5f);
    }
}

TEST(OnePole, DecayingStateIsFlushedToExactZero) {
    OnePole filter;
    // At 10 Hz the time constant is about 764 samples, so five seconds of silence span roughly 314
    // of them.
    filter.setCutoff(48000, 10);
    kv::test::AudioThreadScope audio("OnePole::process");
    filter.process(1.0f);
    for (int i = 0; i < 48000 * 5; ++i) filter.process(0.0f);
    EXPECT_EQ(filter.state, 0.0f);
}

TEST(OnePole, RecoversFromNaNAndInfiniteInput) {
    OnePole filter;
    filter.setCutoff(48000, 1000);
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        SCOPED_TRACE(bad);
        // The difference must be exactly zero, so no trace of the bad sample may remain.
        EXPECT_EQ(
            kv::test::differenceAfterBadSample(filter, bad, [](OnePole& f, float x) { return f.process(x); }),
            0.0);
    }
}

}  // namespace
