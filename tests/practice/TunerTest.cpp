/*
 * Feeds kv::Tuner and kv::PitchDetector synthetic notes and compares the reading with the known
 * frequency in cents. listensFromOnset() imitates a display that listens 30 times a second while a
 * note grows, and the tables run it over several pitches and sample rates. Other cases take one
 * part at a time: the first full window, the smallest lag, holding a reading through misses, the
 * smoothing in steady(), and input through a PitchTap. A Tuner keeps state between calls, so each
 * case builds its own and the order of listens matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Measures.h"
#include "Signals.h"
#include "kv/engine/PitchTap.h"
#include "kv/practice/PitchDetector.h"
#include "kv/practice/Tuner.h"

using kv::Pitch;
using kv::Tuner;

namespace {

double centsOff(double measured, double expected) {
    // 441 Hz against 440 is 3.9 cents. No pitch is reported as 0 Hz, which becomes 1e9 here and so
    // fails a real tolerance instead of going into the logarithm.
    return measured > 0.0 ? 1200.0 * std::log2(measured / expected) : 1e9;
}

/// An 8-harmonic tone (amplitudes 0.3 / h) or a sine of 0.3.
kv::test::Samples noteOf(double hz, double sampleRate, std::uint64_t frames, bool harmonics) {
    kv::test::Samples x(frames, 0.0f);
    int const partials = harmonics ? 8 : 1;
    for (int h = 1; h <= partials; ++h) {
        kv::test::Samples const tone = kv::test::sine(hz * h, sampleRate, frames, 0.3 / h, 0.7 * h);
        for (std::uint64_t t = 0; t < frames; ++t) x[t] += tone[t];
    }
    return x;
}

/// The readings of listens every 1/30 s from a note's onset: listen k sees the note's
/// first k/30 s (silence before the onset).
std::vector<Pitch> listensFromOnset(Tuner& tuner, kv::test::Samples const& note, double sampleRate, int listens) {
    std::vector<Pitch> readings;
    for (int k = 1; k <= listens; ++k) {
        // 1600 frames more per listen at 48 kHz and 1470 at 44.1 kHz. The note must hold listens /
        // 30 s of samples: the callers pass one second and 30 listens, which uses it up exactly.
        auto const frames = static_cast<std::size_t>(std::llround(k * sampleRate / 30.0));
        readings.push_back(tuner.listen(std::span<float const>(note.data(), frames)));
    }
    return readings;
}

// The sample rate, the note and whether it is the harmonic tone or a plain sine.
struct StringCase {
    double rate;
    double hz;
    bool harmonics;
};

std::string stringName(testing::TestParamInfo<StringCase> const& info) {
    // Uses hundredths of a hertz, cut off and not rounded, so 82.4069 Hz at 48 kHz as a tone is
    // "Tone8240_48000".
    return (info.param.harmonics ? "Tone" : "Sine") + std::to_string(static_cast<int>(info.param.hz * 100)) + "_" +
           std::to_string(static_cast<int>(info.param.rate));
}

class TunerOpenStrings : public testing::TestWithParam<StringCase> {};

// Tones: within 5 cents by 100 ms and 1 cent from 300 ms on; sines within 1 cent from
// 400 ms on.
TEST_P(TunerOpenStrings, SettleOnTheNote) {
    StringCase const c = GetParam();
    Tuner tuner(c.rate);
    kv::test::Samples const note = noteOf(c.hz, c.rate, static_cast<std::uint64_t>(c.rate), c.harmonics);
    std::vector<Pitch> const readings = listensFromOnset(tuner, note, c.rate, 30);
    for (int k = 3; k <= 30; ++k) {
        double const off = std::abs(centsOff(readings[k - 1].frequency, c.hz));
        // k = 9 is 300 ms and k = 12 is 400 ms. The 1e9 for an early sine equals what centsOff()
        // gives for no reading, so a silent tuner passes there too.
        double const allowed = c.harmonics ? (k >= 9 ? 1.0 : 5.0) : (k >= 12 ? 1.0 : 1e9);
        EXPECT_LE(off, allowed) << "listen at " << k << "/30 s read " << readings[k - 1].frequency << " Hz";
    }
}

std::vector<StringCase> openStrings() {
    std::vector<StringCase> cases;
    // Three rates, six notes and two kinds of sound make 36 cases.
    for (double const sampleRate : {44100.0, 48000.0, 96000.0})
        for (double const hz : {82.4069, 110.0, 146.8324, 195.9977, 246.9417, 329.6276})
            for (bool const harmonics : {true, false}) cases.push_back({sampleRate, hz, harmonics});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, TunerOpenStrings, testing::ValuesIn(openStrings()), stringName);

class TunerHighSines : public testing::TestWithParam<StringCase> {};

TEST_P(TunerHighSines, ReadWithinThreeCentsOnceSteady) {
    StringCase const c = GetParam();
    Tuner tuner(c.rate);
    kv::test::Samples const note = noteOf(c.hz, c.rate, static_cast<std::uint64_t>(c.rate), false);
    std::vector<Pitch> const readings = listensFromOnset(tuner, note, c.rate, 30);
    // Judged from 400 ms on, as for the low sines, but within 3 cents, which at 1318.5 Hz is about
    // 2.3 Hz.
    for (int k = 12; k <= 30; ++k)
        EXPECT_LE(std::abs(centsOff(readings[k - 1].frequency, c.hz)), 3.0)
            << "listen at " << k << "/30 s read " << readings[k - 1].frequency << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Table, TunerHighSines,
                         testing::Values(StringCase{48000.0, 659.2551, false}, StringCase{48000.0, 1318.5102, false},
                                         StringCase{44100.0, 1318.5102, false}, StringCase{96000.0, 659.2551, false}),
                         stringName);

TEST(Tuner, ReadsA110HertzSineWithinOneCentOnTheFirstFullWindow) {
    Tuner tuner(48000.0);
    Pitch const pitch = tuner.listen(kv::test::sine(110.0, 48000.0, tuner.historyLength(), 0.5));
    EXPECT_LE(std::abs(centsOff(pitch.frequency, 110.0)), 1.0) << pitch.frequency;
    EXPECT_GT(pitch.clarity, 0.99f);
}

// A sine and the frequency the tuner should report for it, which need not be its own.
struct PlainCase {
    double hz;
    double reads;  // 0: no pitch
};

class TunerPlainSines : public testing::TestWithParam<PlainCase> {};

// 2000 Hz reads 1000 Hz: its own period (lag 6 at 12 kHz) lies below the smallest lag, 8.
TEST_P(TunerPlainSines, ReadTheirFirstQualifyingPeriod) {
    PlainCase const c = GetParam();
    Tuner tuner(48000.0);
    Pitch const pitch = tuner.listen(kv::test::sine(c.hz, 48000.0, tuner.historyLength(), 0.5));
    if (c.reads == 0.0)
        EXPECT_EQ(pitch.frequency, 0.0f);
    else
        EXPECT_LE(std::abs(centsOff(pitch.frequency, c.reads)), 5.0) << pitch.frequency;
}

// At 12 kHz, 1000 Hz has a period of 12 samples. 2000 Hz repeats every 6, which is too short to be
// tried, so its second period at lag 12 is found first. 25 Hz would need a lag of 480 and reads as
// no pitch.
INSTANTIATE_TEST_SUITE_P(Cases, TunerPlainSines,
                         testing::Values(PlainCase{1000.0, 1000.0}, PlainCase{2000.0, 1000.0}, PlainCase{25.0, 0.0}));

TEST(Tuner, HoldsAReadingThroughThreeMissesAndDropsItAtTheFourth) {
    Tuner tuner(48000.0);
    kv::test::Samples const note = kv::test::sine(196.0, 48000.0, tuner.historyLength(), 0.5);
    Pitch const held = tuner.listen(note);
    ASSERT_GT(held.frequency, 0.0f);
    kv::test::Samples const quiet(tuner.historyLength(), 0.0f);
    // The held value must be returned unchanged, hence the exact comparison.
    for (int miss = 1; miss <= 3; ++miss) EXPECT_EQ(tuner.listen(quiet).frequency, held.frequency) << miss;
    Pitch const dropped = tuner.listen(quiet);
    EXPECT_EQ(dropped.frequency, 0.0f);
    EXPECT_EQ(dropped.clarity, 0.0f);
    // Noise is loud but unclear: no pitch either.
    EXPECT_EQ(tuner.listen(kv::test::noise(tuner.historyLength(), 3)).frequency, 0.0f);
}

TEST(Tuner, JumpsPastThirtyCentsAndGlidesFortyPercentWithin) {
    Tuner tuner(48000.0);
    auto const at = [](double cents) { return static_cast<float>(440.0 * std::exp2(cents / 1200.0)); };
    // Three equal readings fill the median, so its history is known before the pitch moves.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tuner.steady({440.0f, 0.95f}).frequency, 440.0f);
    // 20 cents away: the median of three needs two readings there, then 40 % per reading.
    EXPECT_EQ(tuner.steady({at(20), 0.95f}).frequency, 440.0f);
    // 40 % of the way from 0 to 20 cents is 8. The next reading adds 0.4 * 12 and gives 12.8.
    EXPECT_NEAR(centsOff(tuner.steady({at(20), 0.95f}).frequency, 440.0), 8.0, 0.01);
    EXPECT_NEAR(centsOff(tuner.steady({at(20), 0.95f}).frequency, 440.0), 12.8, 0.01);
    // 100 cents away: the median still says 20 (a glide on to 15.68), then the jump.
    EXPECT_NEAR(centsOff(tuner.steady({at(100), 0.9f}).frequency, 440.0), 15.68, 0.01);
    // Two of the last three readings are now at 100, so the median is too. That is 84 cents from
    // 15.68, beyond the 30-cent limit, and the tuner goes there at once.
    EXPECT_NEAR(centsOff(tuner.steady({at(100), 0.9f}).frequency, 440.0), 100.0, 0.01);
}

// The window is a tenth of a second at the decimated rate: 48000 / 4 * 0.1 = 1200, and 44100 / 4 *
// 0.1 = 1102.5, rounded up to 1103. The tuner takes the new rate from the tap inside listen().
TEST(Tuner, ATapAtAnotherRateRebuildsIt) {
    Tuner tuner(48000.0);
    EXPECT_EQ(tuner.decimation(), 4u);
    EXPECT_EQ(tuner.windowLength(), 1200u);
    kv::PitchTap tap;
    tap.prepare(44100.0);
    tap.listen();
    kv::test::Samples const note = kv::test::sine(110.0, 44100.0, 8000, 0.5);
    tap.push(note);
    Pitch const pitch = tuner.listen(tap);
    EXPECT_EQ(tuner.sampleRate(), 44100.0);
    EXPECT_EQ(tuner.decimation(), 4u);
    EXPECT_EQ(tuner.windowLength(), 1103u);
    EXPECT_LE(std::abs(centsOff(pitch.frequency, 110.0)), 1.0) << pitch.frequency;
}

// The 30000 samples were pushed in the first watch and nothing follows in the second, so a pitch
// here could only come from old samples.
TEST(Tuner, ReadsOnlyWhatTheTapWroteSinceItsWatchBegan) {
    kv::PitchTap tap;
    tap.prepare(48000.0);
    tap.listen();
    tap.push(kv::test::sine(110.0, 48000.0, 30000, 0.5));
    tap.stop();
    tap.listen();  // a new watch: the old samples are not the tuner's
    Tuner tuner(48000.0);
    EXPECT_EQ(tuner.listen(tap).frequency, 0.0f);
}

// Neither window has a usable period: three samples are too few and a constant does not vary. Both
// must give a clarity of 0 as well as a frequency of 0.
TEST(PitchDetector, TooShortOrConstantWindowsHaveNoPitch) {
    kv::PitchDetector detector;
    detector.prepare(12000.0, 1200);
    std::vector<float> const three{0.1f, -0.2f, 0.3f};
    Pitch const shortWindow = detector.detect(three);
    EXPECT_EQ(shortWindow.frequency, 0.0f);
    EXPECT_EQ(shortWindow.clarity, 0.0f);
    std::vector<float> const constant(1200, 0.4f);
    Pitch const flat = detector.detect(constant);
    EXPECT_EQ(flat.frequency, 0.0f);
    EXPECT_EQ(flat.clarity, 0.0f);
}

}  // namespace
