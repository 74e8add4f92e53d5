/*
 * Checks the drone, the note player and the pitch helpers against amplitudes, frame counts and
 * durations worked out by hand. Most tests fill a settings record through droneOf or phraseOf,
 * hand it to the source with set or play, render with runSource and then measure single partials
 * or peaks in the returned samples. Frame numbers assume 48000 frames a second, so 480 frames are
 * 10 ms. A source keeps its state between two runSource calls, which is how the tests observe
 * glides and fade-outs. The last test drops the audio path and lets two threads race on the
 * settings records alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "AudioThreadGuard.h"
#include "Measures.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/dsp/Drone.h"
#include "kv/dsp/NoteFrequency.h"
#include "kv/dsp/NotePlayer.h"

using kv::dsp::Drone;
using kv::dsp::NotePlayer;

namespace {

using kv::test::rate;

/// The fundamental's amplitude in the soft tone at full level.
constexpr double toneFundamental = 1.0 / 1.15;

// Renders in blocks of `block` frames, the last one shorter when `frames` is no multiple of it.
// Works for both sources because they share the same process signature.
template <typename Source>
kv::test::Samples runSource(Source& source, std::uint64_t frames, std::uint64_t block = 128) {
    // Allocated before the guard's scope opens, since the guard is there to catch allocations
    // during processing.
    kv::AudioBuffer out(2, frames);
    {
        // The inner braces end the guard before the comparison below, which builds vectors and so
        // allocates.
        kv::test::AudioThreadScope audio("drone and note player");
        for (std::uint64_t at = 0; at < frames; at += block)
            source.process(out.block().subBlock(at, std::min(block, frames - at)));
    }
    // Both channels must match bit for bit; that is why returning channel 0 alone loses nothing.
    EXPECT_EQ(std::vector<float>(out.channel(0), out.channel(0) + frames),
              std::vector<float>(out.channel(1), out.channel(1) + frames));
    return {out.channel(0), out.channel(0) + frames};
}

// Copies without a bound, so the list must fit the frequencies array. Unusable tones are passed on
// as they are and counted, leaving the filtering to Drone::set.
Drone::Settings droneOf(std::vector<float> const& hz, float level, float time = 4.0f) {
    Drone::Settings settings;
    for (std::size_t i = 0; i < hz.size(); ++i) settings.frequencies[i] = hz[i];
    settings.count = hz.size();
    settings.level = level;
    settings.time = time;
    return settings;
}

// Copying stops at the end of the array, but count keeps the list's full length, so the player is
// also asked for more notes than it will use.
NotePlayer::Phrase phraseOf(std::vector<float> const& hz, float level, float gap, float length, bool tone) {
    NotePlayer::Phrase phrase;
    for (std::size_t i = 0; i < hz.size() && i < phrase.frequencies.size(); ++i) phrase.frequencies[i] = hz[i];
    phrase.count = hz.size();
    phrase.level = level;
    phrase.gap = gap;
    phrase.length = length;
    phrase.tone = tone;
    return phrase;
}

// Note 69 is the reference itself. 57.5 lies 11.5 semitones below it, which shows that fractional
// notes are accepted. A ratio with a zero or negative frequency has no logarithm, and the result
// is 0 cents.
TEST(NotePitch, FrequenciesAndCents) {
    EXPECT_EQ(kv::dsp::noteFrequency(69, 440), 440.0);
    EXPECT_DOUBLE_EQ(kv::dsp::noteFrequency(57.5, 440), 440.0 * std::exp2(-11.5 / 12.0));
    EXPECT_DOUBLE_EQ(kv::dsp::centsBetween(880, 440), 1200.0);
    EXPECT_EQ(kv::dsp::centsBetween(440, 0), 0.0);
    EXPECT_EQ(kv::dsp::centsBetween(-1, 440), 0.0);
}

// The -1 and the 0 are dropped and 220 moves up from index 3 to index 1, so the kept tones stay
// contiguous. Level 2 is cut to 1 and time 0.05 raised to 0.1.
TEST(Drone, SetKeepsUsableTonesAndClampsLevelAndTime) {
    Drone drone;
    drone.set(droneOf({110.0f, -1.0f, 0.0f, 220.0f}, 2.0f, 0.05f));
    Drone::Settings read;
    ASSERT_TRUE(drone.read(read));
    EXPECT_EQ(read.count, 2u);
    EXPECT_EQ(read.frequencies[0], 110.0f);
    EXPECT_EQ(read.frequencies[1], 220.0f);
    EXPECT_EQ(read.level, 1.0f);
    EXPECT_EQ(read.time, 0.1f);
}

// The second set reaches a drone that is already sounding, so `after` starts in the middle of the
// tone.
TEST(Drone, ALevelChangeGlidesWithoutABreak) {
    Drone drone;
    drone.prepare(rate);
    drone.set(droneOf({220.0f}, 0.5f));
    kv::test::Samples const before = runSource(drone, 24000);
    EXPECT_NEAR(kv::test::toneAmplitude(before, 220.0, rate, 4800), 0.5 * toneFundamental, 0.005);
    drone.set(droneOf({220.0f}, 0.25f));
    kv::test::Samples const after = runSource(drone, 24000);
    // A 20 ms glide: within 1 % after 100 ms, and no dip below the new level on the way.
    EXPECT_NEAR(kv::test::toneAmplitude(after, 220.0, rate, 4800, 9600), 0.25 * toneFundamental, 0.003);
    // Ten windows start 10 ms apart. Each is 2400 frames long, exactly 11 periods of 220 Hz, so
    // the reading doesn't depend on the phase. The floor of 0.245 lies 2 % under the new level.
    for (std::uint64_t from = 0; from + 480 <= 4800; from += 480)
        EXPECT_GT(kv::test::toneAmplitude(after, 220.0, rate, from, from + 2400), 0.245 * toneFundamental)
            << "from " << from;
}

TEST(Drone, TwoTonesAlternateEachHeldForItsTimeWithThirtyMillisecondFades) {
    Drone drone;
    drone.prepare(rate);
    drone.set(droneOf({220.0f, 330.0f}, 0.5f, 1.0f));
    kv::test::Samples const out = runSource(drone, 3 * 48000);
    double const full = 0.5 * toneFundamental;
    for (int second = 0; second < 3; ++second) {
        // The window opens 2400 frames after the switch, past the 1440-frame fade in, and closes
        // at 45600, before the fade out begins at 46560. Only the held part is measured.
        std::uint64_t const from = second * 48000 + 2400;
        double const on = second % 2 == 0 ? 220.0 : 330.0;
        double const off = second % 2 == 0 ? 330.0 : 220.0;
        EXPECT_NEAR(kv::test::toneAmplitude(out, on, rate, from, from + 43200), full, 0.005) << "second " << second;
        EXPECT_LT(kv::test::toneAmplitude(out, off, rate, from, from + 43200), 0.005) << "second " << second;
    }
    // The switch at one second: silence between a 1440-frame fade out and a fade in.
    EXPECT_LT(kv::test::peak(out, 48000 - 20, 48000 + 20), 0.001f);
    // The 200 frames on the far side of each fade must already be at full level, which bounds the
    // fades to 1440 frames.
    EXPECT_GT(kv::test::peak(out, 48000 - 1440 - 200, 48000 - 1440), 0.5f * 0.95f);
    EXPECT_GT(kv::test::peak(out, 48000 + 1440, 48000 + 1440 + 200), 0.5f * 0.95f);
    // An empty list fades out and stops.
    drone.set(droneOf({}, 0.5f));
    // The fade out takes 1440 frames; from frame 1500 on the output must be exactly zero, not just
    // quiet.
    kv::test::Samples const stopped = runSource(drone, 4800);
    EXPECT_EQ(kv::test::peak(stopped, 1500), 0.0f);
}

TEST(NotePlayer, SecondsOfAPhrase) {
    // Three gaps of 0.5 s bring the last note in at 1.5 s; its 1 s length and a 0.15 s release end
    // the phrase at 2.65 s.
    EXPECT_DOUBLE_EQ(NotePlayer::secondsOf(phraseOf({200, 300, 400, 500}, 1.0f, 0.5f, 1.0f, true)), 2.65);
    EXPECT_DOUBLE_EQ(NotePlayer::secondsOf(phraseOf({200, 300, 400, 500, 600, 700, 800, 900}, 1.0f, 0.0f, 1.0f,
                                                    true)),
                     1.15);  // a chord keeps its first six
    // With no usable frequency there is no note, so not even the release counts.
    EXPECT_EQ(NotePlayer::secondsOf(phraseOf({-5, 0}, 1.0f, 0.5f, 1.0f, true)), 0.0);
}

struct OverlapCase {
    std::size_t notes;
    float gap;
    double together;  // notes sounding at once, which the level is shared among
};

class NoteOverlaps : public testing::TestWithParam<OverlapCase> {};

// Note 0 sits at 220 Hz, the others far above it, so its own amplitude can be read.
TEST_P(NoteOverlaps, ShareTheLevelByTheSquareRootOfTheNotesThatSoundTogether) {
    // The other notes start at 3097 Hz, 97 Hz apart.
    OverlapCase const c = GetParam();
    std::vector<float> hz{220.0f};
    for (std::size_t i = 1; i < c.notes; ++i) hz.push_back(3000.0f + 97.0f * static_cast<float>(i));
    NotePlayer player;
    player.prepare(rate);
    player.play(phraseOf(hz, 0.6f, c.gap, 1.0f, true));
    kv::test::Samples const out = runSource(player, 48000);
    // Measured from 0.1 s to 0.7 s, while note 0 is held. For six notes the expected level is 0.6
    // / 2.449 = 0.245, times the fundamental's share of the tone.
    EXPECT_NEAR(kv::test::toneAmplitude(out, 220.0, rate, 4800, 33600), 0.6 / std::sqrt(c.together) * toneFundamental,
                0.002);
}

INSTANTIATE_TEST_SUITE_P(Phrases, NoteOverlaps,
                         testing::Values(OverlapCase{6, 0.0f, 6.0}, OverlapCase{16, 0.1f, 12.0},
                                         OverlapCase{1, 0.5f, 1.0}));

TEST(NotePlayer, PlucksStringsAndALevelZeroPhraseStopsWhatPlays) {
    NotePlayer player;
    player.prepare(rate);
    player.play(phraseOf({110.0f, 165.0f}, 0.8f, 0.25f, 1.0f, false));
    kv::test::Samples const plucked = runSource(player, 24000);
    EXPECT_GT(kv::test::rms(plucked, 0, 12000), 0.01);
    EXPECT_GT(kv::test::rms(plucked, 12000, 24000), 0.01);  // the second note from 0.25 s
    EXPECT_TRUE(player.isPlaying());
    // The frequency is usable, so it is the zero level that makes this phrase a stop.
    player.play(phraseOf({110.0f}, 0.0f, 0.0f, 1.0f, false));
    kv::test::Samples const stopped = runSource(player, 4800);
    EXPECT_GT(kv::test::peak(stopped, 0, 100), 0.0f);  // the 10 ms fade
    // 10 ms are 480 frames, and from 481 on the output is exactly zero.
    EXPECT_EQ(kv::test::peak(stopped, 481), 0.0f);
    EXPECT_FALSE(player.isPlaying());
}

TEST(NotePlayer, APhraseEndsAfterItsLengthAndTail) {
    NotePlayer player;
    player.prepare(rate);
    player.play(phraseOf({440.0f}, 0.5f, 0.0f, 0.25f, true));
    kv::test::Samples const out = runSource(player, 24000);
    // 0.25 s held, 150 ms release, then nothing.
    EXPECT_GT(kv::test::peak(out, 11000, 12000), 0.3f);
    // The note is held for 12000 frames and released over 7200; the extra frame is the margin.
    EXPECT_EQ(kv::test::peak(out, 12000 + 7201), 0.0f);
    EXPECT_FALSE(player.isPlaying());
}

// A writer publishing without pause against a reader: every record that reads
// successfully is one that was published whole.
TEST(DroneAndNoteThreads, SettingsPublishedFromAnotherThreadAreNeverReadTorn) {
    Drone drone;
    NotePlayer player;
    std::atomic<bool> done{false}, published{false};
    std::thread writer([&] {
        for (std::uint32_t k = 1; !done.load(std::memory_order_relaxed); ++k) {
            // Runs from 1 to 5000, so it is a whole number a float holds exactly and stays above
            // the lower limit for time. One value fills the whole record, so a mix of two
            // publishes shows up as unequal fields.
            auto const hz = static_cast<float>(k % 5000 + 1);
            Drone::Settings settings;
            settings.frequencies.fill(hz);
            settings.count = 12;
            settings.level = 0.5f;
            settings.time = hz;
            drone.set(settings);
            NotePlayer::Phrase phrase;
            phrase.frequencies.fill(hz);
            phrase.count = 16;
            phrase.gap = 0.5f;
            phrase.length = 0.25f + static_cast<float>(k % 3);
            phrase.level = 1.0f;
            player.play(phrase);
            // Pairs with the acquire load below: once the reader sees true, both first records
            // have been published.
            published.store(true, std::memory_order_release);
        }
    });
    // On a busy machine the writer may not have run yet: with nothing published there is
    // nothing to read whole or torn.
    while (!published.load(std::memory_order_acquire)) std::this_thread::yield();
    std::uint64_t droneReads = 0, phraseReads = 0, torn = 0;
    // A read may fail while the writer is busy, so the loop wants 1000 good reads of each kind but
    // gives up after 200000 rounds.
    for (int i = 0; i < 200000 && (droneReads < 1000 || phraseReads < 1000); ++i) {
        Drone::Settings settings;
        // A record with no tones is the one from before the first publish.
        if (drone.read(settings) && settings.count > 0) {
            ++droneReads;
            // The time field carries the same number as the tones, so it is checked against them
            // too.
            bool whole = settings.count == 12;
            for (float const hz : settings.frequencies) whole = whole && hz == settings.time;
            torn += whole ? 0 : 1;
        }
        NotePlayer::Phrase phrase;
        if (player.read(phrase) && phrase.count > 0) {
            ++phraseReads;
            bool whole = phrase.count == 16;
            for (float const hz : phrase.frequencies) whole = whole && hz == phrase.frequencies[0];
            torn += whole ? 0 : 1;
        }
    }
    // The writer loops until it sees this, so it has to come before the join. The expectations
    // wait until after the join, when no thread is left running.
    done = true;
    writer.join();
    EXPECT_EQ(torn, 0u);
    EXPECT_GT(droneReads + phraseReads, 0u);
}

}  // namespace
