/*
 * Drives one pitch voice sample by sample and checks its output and its reading head. At ratio 1
 * the head rests at a home delay of 5 ms; at other ratios the delay drifts, and splices with short
 * fades bring it back into range. The tests follow this through the playing delay and the fading
 * flag as well as through the sound. A voice is prepared with a sample rate before it gives
 * output, and it keeps its state between runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "AudioThreadGuard.h"
#include "ModuleChecks.h"
#include "kv/modules/pitch/PitchVoice.h"

namespace {

using kv::modules::pitch::PitchVoice;
using namespace kv::test;

// Feeds the whole input through the voice without resetting it, so successive calls continue one
// stream. The output is allocated before the audio-thread scope opens, which leaves just the
// process calls inside it.
Samples run(PitchVoice& voice, Samples const& input, double ratio) {
    Samples out(input.size());
    AudioThreadScope audio("PitchVoice process");
    for (std::size_t t = 0; t < input.size(); ++t) out[t] = voice.process(input[t], ratio);
    return out;
}

TEST(PitchVoice, AtRatioOneTheOutputIsTheInputFiveMillisecondsLate) {
    struct Case {
        double rate;
        std::uint64_t home;
    };
    // Below 8 kHz the voice runs as if at 8 kHz.
    for (Case const c :
         {Case{48000, 240}, Case{44100, 221}, Case{96000, 480}, Case{8000, 40}, Case{4000, 40}}) {
        SCOPED_TRACE(c.rate);
        PitchVoice voice;
        voice.prepare(c.rate);
        EXPECT_EQ(voice.homeDelaySamples(), c.home);
        Samples const input = sine(330.0, c.rate, 4000);
        Samples const out = run(voice, input, 1.0);
        for (std::uint64_t t = 0; t < c.home; ++t) ASSERT_EQ(out[t], 0.0f) << t;
        for (std::uint64_t t = c.home; t < input.size(); ++t)
            ASSERT_NEAR(out[t], input[t - c.home], 1e-6f) << t;
    }
}

TEST(PitchVoice, RatiosOutsideItsRangeAreHeldAndNaNIsOne) {
    struct Case {
        double asked, used;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // The range is 2/9 to 4.5, with zero crossings and negatives ending at the lower bound and
    // infinity at the upper. A ratio within a hair of one, such as 1.0000005, becomes exactly 1.
    for (Case const c : {Case{0.1, 2.0 / 9.0}, Case{10.0, 4.5}, Case{nan, 1.0}, Case{1.0000005, 1.0},
                         Case{-3.0, 2.0 / 9.0}, Case{std::numeric_limits<double>::infinity(), 4.5}}) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(PitchVoice::conditionRatio(c.asked), c.used);
        PitchVoice asked, used;
        asked.prepare(48000.0);
        used.prepare(48000.0);
        Samples const input = sine(196.0, 48000.0, 6000);
        // The second voice gets the already conditioned ratio, so equal buffers show that process
        // conditions its argument the same way. A NaN in the output would fail here too, since NaN
        // never equals itself.
        EXPECT_EQ(run(asked, input, c.asked), run(used, input, c.used));
    }
}

TEST(PitchVoice, ShiftsASteadyToneByTheRatio) {
    struct Case {
        double ratio;
    };
    for (double ratio : {2.0, 0.5, 1.5, 0.75, 4.0}) {
        SCOPED_TRACE(ratio);
        PitchVoice voice;
        voice.prepare(48000.0);
        double const hz = 220.0;
        Samples const out = run(voice, sine(hz, 48000.0, 48000, 0.5), ratio);
        // The window starts after 0.2 s, so the start-up does not count towards either amplitude.
        double const shifted = toneAmplitude(out, hz * ratio, 48000.0, 9600, 48000);
        double const original = toneAmplitude(out, hz, 48000.0, 9600, 48000);
        EXPECT_GT(shifted, 0.4) << "the shifted tone keeps most of its level";
        EXPECT_LT(original, 0.02) << "little of the original pitch is left";
    }
}

TEST(PitchVoice, SplicesMoveTheHeadBackByAWholeNumberOfPeriods) {
    // A 100-sample period at ratio 2: the head drifts forward one sample per sample, and
    // each splice jumps back by the shortest multiple of the period not below 4 ms
    // (192 samples): 200.
    PitchVoice voice;
    voice.prepare(48000.0);
    Samples const input = sine(480.0, 48000.0, 48000);
    int splices = 0;
    double before = voice.playingDelay();
    for (std::size_t t = 0; t < input.size(); ++t) {
        (void)voice.process(input[t], 2.0);
        double const now = voice.playingDelay();
        // Without a splice the delay shrinks by ratio − 1 = 1 per sample, so whatever exceeds
        // before − 1 is the splice. A delay going from 40 to 239 gives 239 − 39 = 200.
        double const jump = now - (before - 1.0);
        // The first 50 ms are left out, while the voice's history is still filling with the tone.
        if (std::abs(jump) > 1e-9 && t > 2400) {
            ++splices;
            EXPECT_NEAR(jump, 200.0, 1.0 / 32.0) << "at " << t;
        }
        before = now;
        // A splice is due before the head comes within the guard of the write position.
        ASSERT_GE(now, 9.0);
    }
    // With 200 samples regained per splice and one lost per sample, the 45600 counted frames hold
    // about 228 splices; 100 leaves ample room.
    EXPECT_GT(splices, 100);
}

TEST(PitchVoice, AfterABendTheHeadFadesBackHome) {
    PitchVoice voice;
    voice.prepare(48000.0);
    Samples const input = sine(150.0, 48000.0, 24000);
    (void)run(voice, Samples(input.begin(), input.begin() + 4800), 0.5);
    // At ratio 0.5 the delay grows by half a sample per sample, so the head is now well behind its
    // home of 240.
    EXPECT_GT(voice.playingDelay(), 300.0);
    Samples const rest = run(voice, Samples(input.begin() + 4800, input.end()), 1.0);
    EXPECT_EQ(voice.playingDelay(), 240.0);
    EXPECT_FALSE(voice.isFading());
    // Home again, the output is the input 240 samples late.
    for (std::size_t t = 18000; t < rest.size(); ++t) ASSERT_NEAR(rest[t], input[4800 + t - 240], 1e-5f) << t;
}

TEST(PitchVoice, AdvanceEndsAFadeOnItsNewHead) {
    PitchVoice voice;
    voice.prepare(48000.0);
    Samples const input = sine(480.0, 48000.0, 9600);
    std::size_t t = 0;
    // Stops right after the sample that leaves a fade running, with t already on the next unread
    // input sample.
    for (; t < input.size() && !(t > 2400 && voice.isFading()); ++t) (void)voice.process(input[t], 2.0);
    // If no fade was found, t has reached the end of the input, so the test must stop before
    // input[t] is read.
    ASSERT_TRUE(voice.isFading());
    voice.advance(input[t], 2.0);
    EXPECT_FALSE(voice.isFading());
}

TEST(PitchVoice, SilenceStaysExactlySilentAndAnUnpreparedVoiceIsQuiet) {
    for (double ratio : {0.3, 1.0, 2.0, 4.5}) {
        PitchVoice voice;
        voice.prepare(48000.0);
        Samples const out = run(voice, Samples(20000, 0.0f), ratio);
        EXPECT_EQ(peak(out), 0.0f) << ratio;
    }
    PitchVoice unprepared;
    EXPECT_EQ(unprepared.process(1.0f, 2.0), 0.0f);
    // Advancing an unprepared voice has to be harmless and must not make it count as prepared.
    unprepared.advance(1.0f, 2.0);
    EXPECT_FALSE(unprepared.isPrepared());
}

}  // namespace
