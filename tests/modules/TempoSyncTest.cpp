/*
 * Checks how tempo, time signature and song position become an LFO rate and phase and a delay
 * time. The same sync choices go through SyncedLfo and Delay, so one table covers both. The LFO
 * takes its rate and phase when a block starts and then moves on sample by sample; the delay is
 * only asked for its time, without any audio.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "Signals.h"
#include "kv/modules/delay/Delay.h"
#include "kv/modules/modulation/SyncedLfo.h"
#include "kv/modules/modulation/TempoSync.h"

namespace {

using kv::Transport;
using kv::modules::modulation::SyncedLfo;

using kv::test::rate;

// Leaves the transport stopped; tests that need the song position set `playing` themselves.
Transport transportAt(double bpm, std::uint32_t numerator = 4, std::uint32_t denominator = 4) {
    return Transport{.tempoBpm = bpm, .numerator = numerator, .denominator = denominator};
}

/// The LFO frequency in Hz that a block starts with.
double lfoHz(float sync, Transport const& transport, double freeHz = 0.8) {
    SyncedLfo lfo;
    lfo.startBlock(freeHz, sync, transport, rate);
    // The increment is in cycles per sample: 2 Hz at 48 kHz is 1/24000.
    return lfo.increment * rate;
}

// The time parameter is in milliseconds, so the default gives 0.38 seconds wherever sync does not
// apply.
double delaySeconds(float sync, Transport const& transport, float timeMs = 380.0f) {
    kv::modules::Delay delay;
    delay.params.sync.setValue(sync);
    delay.params.time.setValue(timeMs);
    return delay.timeSeconds(transport);
}

struct SyncCase {
    float sync;
    Transport transport;
    double hz, seconds;
};

// For a length of q quarter notes the rate is bpm / 60 / q and the time its inverse: 1/4 dotted
// has q = 1.5, so 120 bpm gives 4/3 Hz and 0.75 s. A bar has q = numerator * 4 / denominator. Only
// the delay is held to 0.02 to 3.99 s, which is why in two rows the time is not the inverse of the
// rate.
TEST(TempoSync, NoteLengthsGiveTheirRatesAndTimes) {
    SyncCase const cases[] = {
        {3, transportAt(120), 2.0, 0.5},               // 1/4
        {8, transportAt(120), 6.0, 1.0 / 6.0},         // 1/8 triplet
        {1, transportAt(120), 0.5, 2.0},               // 1 bar of 4/4
        {1, transportAt(90, 6, 8), 0.5, 2.0},          // 1 bar of 6/8 = 3 quarter notes
        {1, transportAt(120, 3, 4), 2.0 / 3.0, 1.5},   // 1 bar of 3/4
        {1, transportAt(120, 7, 8), 4.0 / 7.0, 1.75},  // 1 bar of 7/8
        {2, transportAt(120), 1.0, 1.0},               // 1/2
        {4, transportAt(120), 4.0 / 3.0, 0.75},        // 1/4 dotted
        {5, transportAt(120), 3.0, 1.0 / 3.0},         // 1/4 triplet
        {6, transportAt(120), 4.0, 0.25},              // 1/8
        {7, transportAt(120), 8.0 / 3.0, 0.375},       // 1/8 dotted
        {9, transportAt(120), 8.0, 0.125},             // 1/16
        {2, transportAt(30), 0.25, 3.99},              // 4 s, held to the longest echo
        {9, transportAt(1000), 1000.0 / 15.0, 0.02},   // 15 ms, held to the shortest echo
        {0, transportAt(120), 0.8, 0.38},              // Free: the module's own rate and time
        {3, transportAt(0), 0.8, 0.38},                // no tempo: free
        {3, transportAt(-120), 0.8, 0.38},
        {3, transportAt(std::numeric_limits<double>::quiet_NaN()), 0.8, 0.38},
        {3, transportAt(std::numeric_limits<double>::infinity()), 0.8, 0.38},
    };
    for (SyncCase const& c : cases) {
        SCOPED_TRACE(testing::Message() << "sync " << c.sync << " at " << c.transport.tempoBpm << " bpm in "
                                        << c.transport.numerator << "/" << c.transport.denominator);
        // The tolerance scales with the rate, as the table spans 0.25 to about 67 Hz.
        EXPECT_NEAR(lfoHz(c.sync, c.transport), c.hz, 1e-9 * c.hz);
        EXPECT_NEAR(delaySeconds(c.sync, c.transport), c.seconds, 1e-9);
    }
}

TEST(TempoSync, ASignatureWithNoUsableDenominatorCountsAsFourFour) {
    // Hosts can send 0 or a negative denominator (which arrives wrapped past 2^31); a bar
    // must stay 4 quarter notes rather than 0 (an endless LFO rate) or infinity.
    for (Transport const transport : {transportAt(120, 4, 0), transportAt(120, 3, 0xFFFFFFFCu),
                                      transportAt(120, 0, 4), transportAt(120, 0, 0)}) {
        SCOPED_TRACE(testing::Message() << transport.numerator << "/" << transport.denominator);
        // Four quarter notes at 120 bpm last 2 seconds, hence the 0.5 Hz and 2.0 s below.
        EXPECT_DOUBLE_EQ(kv::modules::modulation::barQuarterNotes(transport), 4.0);
        EXPECT_DOUBLE_EQ(lfoHz(1, transport), 0.5);
        EXPECT_DOUBLE_EQ(delaySeconds(1, transport), 2.0);
    }
}

TEST(TempoSync, APlayingTransportSetsThePhaseFromTheSongPosition) {
    struct Case {
        float sync;
        double beats;
        double phase;
    };
    // q = 1.5 for "1/4 dotted": cycles begin on multiples of 1.5 beats.
    for (Case const c : {Case{4, 6.0, 0.0}, Case{4, 6.75, 0.5}, Case{3, -0.375, 0.625}, Case{1, 10.0, 0.5},
                         Case{3, -1e-18, 0.0}}) {
        SCOPED_TRACE(c.beats);
        SyncedLfo lfo;
        // A value that no case expects, so a phase left untouched would fail.
        lfo.phase = 0.3;
        Transport transport = transportAt(120);
        transport.beatPosition = c.beats;
        transport.playing = true;
        lfo.startBlock(1.0, c.sync, transport, rate);
        EXPECT_NEAR(lfo.phase, c.phase, 1e-12);
        EXPECT_LT(lfo.phase, 1.0);
    }
}

TEST(TempoSync, AStoppedTransportOrAFreeLfoRunsOnFromItsPhase) {
    SyncedLfo lfo;
    lfo.phase = 0.3;
    Transport transport = transportAt(120);
    // Would give phase 0.5 at 1/4 dotted if the transport were playing, so keeping 0.3 shows that
    // the position is ignored.
    transport.beatPosition = 6.75;
    lfo.startBlock(1.0, 4, transport, rate);  // synced, stopped
    EXPECT_DOUBLE_EQ(lfo.phase, 0.3);
    transport.playing = true;
    lfo.startBlock(1.0, 0, transport, rate);  // free, playing
    EXPECT_DOUBLE_EQ(lfo.phase, 0.3);
    // 48000 samples at 2 Hz wrap twice and land where they began.
    lfo.startBlock(2.0, 0, transport, rate);
    for (int i = 0; i < 48000; ++i) lfo.advance();
    // Allows for the rounding of 48000 additions.
    EXPECT_NEAR(lfo.phase, 0.3, 1e-9);
}

// Crosses extreme tempos, positions and denominators. A tempo of 1e-320 is above zero yet makes 60
// / tempo overflow to infinity, so a test for positive tempo alone is not enough. Sync 0 is free,
// 1 depends on the denominator, 5 is a triplet and 9 the shortest note.
TEST(TempoSync, NoHostTransportMakesTheLfoNonFinite) {
    double const inf = std::numeric_limits<double>::infinity();
    double const nan = std::numeric_limits<double>::quiet_NaN();
    for (double tempo : {0.0, -1.0, 1e-320, 1e-300, 1e300, 1.7e308, inf, nan}) {
        for (double beats : {0.0, -1e300, -3.25, 1e300, inf, -inf, nan}) {
            for (std::uint32_t denominator : {0u, 4u, 0x80000000u, 0xFFFFFFFFu}) {
                for (float sync : {0.0f, 1.0f, 5.0f, 9.0f}) {
                    SyncedLfo lfo;
                    Transport transport = transportAt(tempo, 4, denominator);
                    transport.beatPosition = beats;
                    transport.playing = true;
                    lfo.startBlock(3.0, sync, transport, rate);
                    lfo.advance();
                    // Comparisons with NaN are false, so the range test also catches a NaN phase.
                    // Stopping at the first failure keeps one fault from being reported for
                    // hundreds of combinations.
                    ASSERT_TRUE(std::isfinite(lfo.increment) && lfo.phase >= 0.0 && lfo.phase < 1.0)
                        << "tempo " << tempo << ", beats " << beats << ", denominator " << denominator;
                    double const seconds = delaySeconds(sync, transport);
                    // The same limits hold for the free time and for every synced length, and a
                    // NaN fails them too.
                    ASSERT_TRUE(seconds >= 0.02 && seconds <= 3.99) << "tempo " << tempo;
                }
            }
        }
    }
}

}  // namespace
