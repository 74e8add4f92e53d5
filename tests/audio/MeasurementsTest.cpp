/*
 * Checks the calculations behind the calibration steps, each as a plain function on names, sizes
 * or samples. One group ranks inputs and picks buffer sizes; the other turns recordings into a
 * level, a noise floor with gate and hum, and a phrase for levelling. Most recordings are built
 * from tones or noise of known strength, so the expected decibels can be worked out by hand.
 * Readings are rounded to a tenth of a decibel and compared exactly.
 */
#include "kv/audio/Measurements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Signals.h"

using kv::audio::bufferCandidates;
using kv::audio::LevelReading;
using kv::audio::QuietReading;
using kv::test::rate;

TEST(Measurements, InputScoreAddsTheWeightOfEveryWordOnce) {
    struct Case {
        char const* name;
        int score;
    };
    // Scores may be negative, so a name without known words, at 0, beats a plain microphone. The
    // iPhone's -7 against the built-in's -9 decides their order in the next test.
    for (Case const c : {Case{"Guitar Input", 5}, Case{"USB Audio CODEC", 4}, Case{"MacBook Pro Microphone", -7},
                         Case{"Headphones", -3}, Case{"", 0}, Case{"Hi-Z Instrument", 15},
                         Case{"iPhone Microphone", -7}, Case{"Built-in Microphone", -9}}) {
        EXPECT_EQ(kv::audio::inputScore(c.name), c.score) << c.name;
    }
}

TEST(Measurements, RankInputsPutsTheBestFirstAndKeepsTheOrderOfEquals) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(kv::audio::rankInputs({"Built-in Microphone", "USB Audio Interface", "iPhone Microphone"}),
              (Names{"USB Audio Interface", "iPhone Microphone", "Built-in Microphone"}));
    // The three equal names stay in the order given, which is not alphabetical, so an unstable
    // sort or one that breaks ties by name would fail.
    EXPECT_EQ(kv::audio::rankInputs({"b", "a", "Guitar", "c"}), (Names{"Guitar", "b", "a", "c"}));
    EXPECT_EQ(kv::audio::rankInputs({}), Names{});
}

TEST(Measurements, MeasureLevelGivesPeakTrimAndAdvice) {
    struct Case {
        float peak;
        LevelReading reading;
    };
    float const dbMinus1 = std::pow(10.0f, -1.0f / 20.0f);
    float const dbMinus30 = std::pow(10.0f, -30.0f / 20.0f);
    float const dbMinus50 = std::pow(10.0f, -50.0f / 20.0f);
    // Trim brings the peak to -6 dB within ±24: -20 gets 14, while -40 would need 34 and gets 24.
    // A silent reading gets no trim. The peaks also bracket the advice: -54 is silent, -50 quiet,
    // -30 ok, -1 still ok and 0 clipping.
    for (Case const& c : {Case{0.0f, {-100.0f, 0.0f, "silent"}}, Case{0.00001f, {-100.0f, 0.0f, "silent"}},
                          Case{0.5f, {-6.0f, 0.0f, "ok"}}, Case{1.0f, {0.0f, -6.0f, "clipping"}},
                          Case{0.01f, {-40.0f, 24.0f, "quiet"}}, Case{0.002f, {-54.0f, 0.0f, "silent"}},
                          Case{dbMinus1, {-1.0f, -5.0f, "ok"}}, Case{dbMinus30, {-30.0f, 24.0f, "ok"}},
                          Case{dbMinus50, {-50.0f, 24.0f, "quiet"}}, Case{0.1f, {-20.0f, 14.0f, "ok"}},
                          Case{16.0f, {24.1f, -24.0f, "clipping"}}}) {
        SCOPED_TRACE(c.peak);
        std::vector<float> samples = kv::test::noise(1000, 3);
        // Half scale keeps the noise under the single planted sample, which is negative so that
        // the peak has to be an absolute value.
        for (float& x : samples) x *= c.peak * 0.5f;
        samples[500] = -c.peak;
        EXPECT_EQ(kv::audio::measureLevel(samples), c.reading);
    }
    EXPECT_EQ(kv::audio::measureLevel({}), (LevelReading{-100.0f, 0.0f, "silent"}));
}

TEST(Measurements, MeasureQuietTakesTheMedianWindowForTheFloorAndTheLoudWindowsForTheGate) {
    struct Case {
        char const* what;
        std::vector<float> samples;
        float trimDb;
        QuietReading reading;
    };
    std::vector<float> const quietTone = kv::test::sine(1000.0, rate, 2 * 48000, 0.01);
    for (Case const& c : {
             // 2399 samples are one short of a window at 48000 Hz, so nothing is measured, and the
             // trim of 12 is not added to the -100 either.
             Case{"shorter than a window", std::vector<float>(2399, 0.5f), 12.0f, {-100.0f, -90.0f, 0}},
             Case{"silence", std::vector<float>(3 * 48000, 0.0f), 0.0f, {-100.0f, -90.0f, 0}},
             Case{"silence, trimmed up", std::vector<float>(3 * 48000, 0.0f), 10.0f, {-90.0f, -84.0f, 0}},
             Case{"silence, trimmed far up", std::vector<float>(3 * 48000, 0.0f), 24.0f, {-76.0f, -70.0f, 0}},
             Case{"a quiet tone", quietTone, 0.0f, {-43.0f, -34.0f, 0}},
             Case{"a quiet tone, trimmed", quietTone, 6.0f, {-37.0f, -28.0f, 0}},
             Case{"a loud tone: the gate stops at -20", kv::test::sine(1000.0, rate, 48000, 0.5), 0.0f,
                  {-9.0f, -20.0f, 0}},
         }) {
        EXPECT_EQ(kv::audio::measureQuiet(c.samples, rate, c.trimDb), c.reading) << c.what;
    }
}

TEST(Measurements, MeasureQuietFindsMainsHumOfFiftyOrSixtyHertzButNoneInNoise) {
    auto const hum = [](std::vector<float> const& x) { return kv::audio::measureQuiet(x, rate, 0.0f).humHz; };
    EXPECT_EQ(hum(kv::test::sine(60.0, rate, 4 * 48000, 0.01)), 60);
    EXPECT_EQ(hum(kv::test::sine(50.0, rate, 4 * 48000, 0.01)), 50);
    // 150 is three times 50 but no multiple of 60, so it can only count for the 50 Hz mains.
    EXPECT_EQ(hum(kv::test::sine(150.0, rate, 4 * 48000, 0.01)), 50);  // a harmonic of 50 Hz alone
    // The same tone at another sample rate, to show that the search follows the rate it is given.
    EXPECT_EQ(kv::audio::measureQuiet(kv::test::sine(50.0, 44100.0, 4 * 44100, 0.01), 44100.0, 0.0f).humHz, 50);

    std::vector<float> noisy = kv::test::noise(4 * 48000, 7);
    std::vector<float> const weak = kv::test::sine(50.0, rate, 4 * 48000, 0.2);
    for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] = 0.5f * noisy[i] + weak[i];
    EXPECT_EQ(hum(noisy), 0);  // the tone holds well under 30 % of the power
    EXPECT_EQ(hum(kv::test::noise(4 * 48000, 9)), 0);
}

TEST(Measurements, LevellingPhraseCutsThePlayedPartTrimsItAndConvertsItTo48000Hertz) {
    auto const recording = [](double sampleRate, double silentSeconds, double playedSeconds, float level) {
        auto const silent = static_cast<std::size_t>(silentSeconds * sampleRate);
        auto const played = static_cast<std::size_t>(playedSeconds * sampleRate);
        std::vector<float> x(2 * silent + played, 0.001f);  // -60 dB: never counted as played
        // Alternating signs give every played sample the same magnitude, so peak and RMS are equal
        // and the played part has sharp edges at known places.
        for (std::size_t i = 0; i < played; ++i) x[silent + i] = (i % 2 == 0 ? level : -level);
        return x;
    };
    EXPECT_TRUE(kv::audio::levellingPhrase(recording(rate, 1.0, 0.0, 0.0f), rate, 0.0f, 10.0).empty());
    // -40 dB after the trim counts: 0.006 is -44.4 dB, played only with 6 dB of trim.
    EXPECT_TRUE(kv::audio::levellingPhrase(recording(rate, 0.5, 1.0, 0.006f), rate, 0.0f, 10.0).empty());

    // With 6 dB of trim, -44.4 becomes -38.4 and passes the -40 limit, while the silence rises
    // only to -54. Exactly the played second is left, 48000 samples.
    std::vector<float> const phrase = kv::audio::levellingPhrase(recording(rate, 0.5, 1.0, 0.006f), rate, 6.0f, 10.0);
    ASSERT_EQ(phrase.size(), 48000u);
    // The first sample is the first played one with the trim applied, about 0.012, so no lead-in
    // is kept.
    EXPECT_FLOAT_EQ(phrase.front(), 0.006f * std::pow(10.0f, 6.0f / 20.0f));

    // The last argument limits the phrase in seconds: 3 s were played, and 2 s, or 96000 samples,
    // are kept.
    EXPECT_EQ(kv::audio::levellingPhrase(recording(rate, 0.5, 3.0, 0.5f), rate, 0.0f, 2.0).size(), 96000u);
    std::vector<float> const converted =
        kv::audio::levellingPhrase(recording(44100.0, 0.5, 3.0, 0.5f), 44100.0, 0.0f, 2.0);
    EXPECT_EQ(converted.size(), 96000u);  // 88200 frames at 44100 Hz, ceil(88200 × 48000 / 44100)
}

TEST(Measurements, BufferCandidatesKeepsTheSizesFrom32To1024InOrder) {
    using Sizes = std::vector<int>;
    EXPECT_EQ(bufferCandidates({2048, 64, 32, 64, 16, 128, 256}, false), (Sizes{32, 64, 128, 256}));
    // The quick list is the first three after sorting and removing repeats, not the first three
    // given.
    EXPECT_EQ(bufferCandidates({2048, 64, 32, 64, 16, 128, 256}, true), (Sizes{32, 64, 128}));
    EXPECT_EQ(bufferCandidates({16, 2048, 4096}, false), Sizes{});
    // With fewer than three usable sizes the quick list holds them all, and both ends of the range
    // are included.
    EXPECT_EQ(bufferCandidates({1024, 32}, true), (Sizes{32, 1024}));
}
