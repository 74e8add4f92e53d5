/*
 * Checks the spectrum analysis and its text helpers against signals whose results can be worked
 * out by hand. The analysis tests make samples, change some of them, and pass them through
 * `analysed`, which builds the audio buffer and returns either a spectrum or an error text. Most
 * expected durations rest on one count: windows of N frames start every N/2 frames, and w windows
 * in a row count as (w + 1) × N/2 frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Json.h"
#include "kv/tonematch/Spectrum.h"
#include "kv/tonematch/Text.h"

namespace {

using kv::tonematch::analyse;
using kv::tonematch::Spectrum;

/// Planar audio from one signal on every channel.
kv::AudioBuffer bufferOf(std::vector<float> const& samples, std::uint64_t channels = 1) {
    kv::AudioBuffer buffer(channels, samples.size());
    for (std::uint64_t c = 0; c < channels; ++c) std::copy(samples.begin(), samples.end(), buffer.channel(c));
    return buffer;
}

// Empty when the analysis refuses the sound, with the reason in `error`. With more than one
// channel, all carry the same signal.
std::optional<Spectrum> analysed(std::vector<float> const& samples, double sampleRate, std::string& error,
                                 std::uint64_t channels = 1) {
    kv::AudioBuffer const buffer = bufferOf(samples, channels);
    return analyse(buffer.block(), sampleRate, error);
}

// The values fit 31.25 × 2^(m/6) for points and 31.25 × 2^(b/3) for bands: point 30 is 31.25 × 32
// = 1000 Hz, and point 54 and band 27 are both 31.25 × 512 = 16000 Hz.
TEST(ToneMatchPoints, AreComputedFromTheFormula) {
    EXPECT_EQ(kv::tonematch::pointHz(0), 31.25);
    EXPECT_EQ(kv::tonematch::pointHz(30), 1000.0);
    EXPECT_EQ(kv::tonematch::pointHz(52), 12699.208415745596);
    EXPECT_EQ(kv::tonematch::pointHz(53), 14254.37949024543);
    EXPECT_EQ(kv::tonematch::pointHz(54), 16000.0);
    EXPECT_EQ(kv::tonematch::bandHz(0), 31.25);
    EXPECT_EQ(kv::tonematch::bandHz(27), 16000.0);
}

// The transform size shows in the seconds of sound: w windows every N/2 frames count as
// (w + 1) × N/2 frames. Two seconds of noise at each rate.
TEST(ToneMatchAnalyse, TransformSizeAndTopFollowTheRate) {
    struct Case {
        double rate;
        std::uint64_t fftSize;
        double topHz;
    };
    // 16951.4 Hz is 16000 × 2^(1/12), half a point's step above the last point. At 32000 Hz the
    // expected top is lower, 14400 Hz, which is 0.45 of the rate.
    for (Case const test : {Case{44100, 8192, 16951.409509748726}, Case{48000, 8192, 16951.409509748726},
                            Case{96000, 16384, 16951.409509748726}, Case{32000, 8192, 14400.0}}) {
        SCOPED_TRACE(test.rate);
        std::uint64_t const frames = static_cast<std::uint64_t>(2 * test.rate);
        std::string error;
        std::optional<Spectrum> const spectrum = analysed(kv::test::noise(frames, 3), test.rate, error);
        ASSERT_TRUE(spectrum) << error;
        std::uint64_t const hop = test.fftSize / 2;
        // At 48000 Hz: 96000 frames and a hop of 4096 give 21 + 1 = 22 windows, so 23 × 4096 /
        // 48000 = 1.963 s. A transform of 16384 would give 10 windows and 1.877 s, so a wrong size
        // shows.
        std::uint64_t const windows = (frames - test.fftSize) / hop + 1;
        EXPECT_DOUBLE_EQ(spectrum->soundSeconds, static_cast<double>((windows + 1) * hop) / test.rate);
        EXPECT_EQ(spectrum->topHz, test.topHz);
        EXPECT_DOUBLE_EQ(spectrum->seconds, 2.0);
        EXPECT_FALSE(spectrum->includesClipping);
        EXPECT_EQ(spectrum->clippedSeconds, 0.0);
        // White noise of peak 1: flat at about −4.8 dB per bin of power, scaled by the window.
        for (std::size_t m = 0; m < kv::tonematch::pointCount; ++m) {
            // Only the 32000 Hz case gets here: point 54 (16000 Hz) is above its top of 14400 Hz,
            // while point 53 (14254 Hz) is still measured.
            if (kv::tonematch::pointHz(m) > test.topHz) {
                EXPECT_EQ(spectrum->levels[m], -200.0f) << "point " << m;
            } else {
                EXPECT_NEAR(spectrum->levels[m], spectrum->levels[30], 3.0) << "point " << m;
            }
        }
    }
}

TEST(ToneMatchAnalyse, NeedsASecondOfSound) {
    struct Case {
        std::uint64_t frames;
        bool enough;
    };
    // 8191 frames are one short of a window; one window counts 0.17 s; 10 windows (45056
    // frames) count 0.94 s and 11 count 1.02 s.
    for (Case const test : {Case{8191, false}, Case{8192, false}, Case{45056, false}, Case{49152, true}}) {
        SCOPED_TRACE(test.frames);
        // The marker shows that a successful analysis leaves the caller's text alone.
        std::string error = "untouched";
        // Two channels must not count twice: 45056 frames on both are still 0.94 s and too short.
        std::optional<Spectrum> const spectrum = analysed(kv::test::noise(test.frames, 5), 48000.0, error, 2);
        EXPECT_EQ(spectrum.has_value(), test.enough);
        EXPECT_EQ(error, test.enough ? "untouched" : "has less than a second of sound to compare");
    }
    std::string error;
    // No channels, and below a rate of 0, are reported as too little sound, though 96000 frames
    // would be enough at 48000 Hz.
    EXPECT_FALSE(analyse(kv::AudioBuffer(0, 96000).block(), 48000.0, error));
    EXPECT_EQ(error, "has less than a second of sound to compare");
    EXPECT_FALSE(analysed(kv::test::noise(96000, 5), 0.0, error));
    EXPECT_EQ(error, "has less than a second of sound to compare");
}

TEST(ToneMatchAnalyse, QuietRecordingsAreSilent) {
    std::vector<float> quiet = kv::test::noise(96000, 7);
    for (float& x : quiet) x *= 1e-5f;  // about −100 dB
    // Both recordings last two seconds, so it is their level and not their length that is refused.
    for (auto const& samples : {std::vector<float>(96000, 0.0f), quiet}) {
        std::string error;
        EXPECT_FALSE(analysed(samples, 48000.0, error));
        EXPECT_EQ(error, "is silent");
    }
}

TEST(ToneMatchAnalyse, QuietPassagesAreLeftOut) {
    // Two seconds of noise, then four of near silence: only the noise is averaged.
    std::vector<float> samples = kv::test::noise(6 * 48000, 9);
    // A factor of 1e-4 lowers the noise by 80 dB from frame 96000 on.
    for (std::size_t i = 2 * 48000; i < samples.size(); ++i) samples[i] *= 1e-4f;
    std::string error;
    std::optional<Spectrum> const spectrum = analysed(samples, 48000.0, error);
    ASSERT_TRUE(spectrum) << error;
    // A hop is 4096 / 48000 = 0.085 s, so the tolerance allows about two extra windows at the
    // edge.
    EXPECT_NEAR(spectrum->soundSeconds, 2.0, 0.2) << "the windows that straddle the edge count";
    // `seconds` is the length of the whole recording, quiet part included, unlike `soundSeconds`.
    EXPECT_DOUBLE_EQ(spectrum->seconds, 6.0);
    // Loud blocks are the first third: their spread is nil.
    EXPECT_NEAR(spectrum->spreadDb, 0.0f, 0.5f);
}

TEST(ToneMatchAnalyse, ClippingThroughoutIsKeptButBurstsAreLeftOut) {
    // Clipped throughout: a 200 Hz sine driven to ±1.
    std::vector<float> clipped = kv::test::sine(200.0, 48000.0, 3 * 48000, 3.0);
    for (float& x : clipped) x = std::clamp(x, -1.0f, 1.0f);
    std::string error;
    std::optional<Spectrum> const throughout = analysed(clipped, 48000.0, error);
    ASSERT_TRUE(throughout) << error;
    EXPECT_TRUE(throughout->includesClipping);
    // `clippedSeconds` counts sound left out for clipping. Here the clipped windows are kept and
    // flagged instead, so it stays 0.
    EXPECT_EQ(throughout->clippedSeconds, 0.0);
    // 144000 frames hold 34 windows, which count 35 × 4096 / 48000 = 2.99 s.
    EXPECT_NEAR(throughout->soundSeconds, 3.0, 0.1);

    // Six seconds of a soft sine with three clipped bursts of 20 ms.
    std::vector<float> bursts = kv::test::sine(200.0, 48000.0, 6 * 48000, 0.5);
    for (std::size_t start : {48000u, 3 * 48000u, 5 * 48000u})
        for (std::size_t i = start; i < start + 960; ++i) bursts[i] = bursts[i] >= 0.0f ? 1.0f : -1.0f;
    std::optional<Spectrum> const left = analysed(bursts, 48000.0, error, 2);
    ASSERT_TRUE(left) << error;
    EXPECT_FALSE(left->includesClipping);
    // Each burst spoils the two or three windows that hold it: 3 × 3 windows at most.
    EXPECT_GT(left->clippedSeconds, 0.05);
    // Nine windows in a row would count (9 + 1) × 4096 frames, or 0.85 s.
    EXPECT_LE(left->clippedSeconds, 10.0 * 4096 / 48000.0);
    // What is left out and what is kept must together make up the recording, so no window is lost
    // or counted in both.
    EXPECT_NEAR(left->soundSeconds + left->clippedSeconds, 6.0, 0.2);

    // Two samples in a row at full scale are not clipping; three are.
    std::vector<float> pairs = kv::test::sine(200.0, 48000.0, 3 * 48000, 0.5);
    pairs[60000] = pairs[60001] = 1.0f;
    std::optional<Spectrum> const none = analysed(pairs, 48000.0, error);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->clippedSeconds, 0.0);
    // The third sample has the opposite sign, so a run is judged by magnitude: +1, +1, -1 counts
    // as three at full scale.
    pairs[60002] = -1.0f;
    std::optional<Spectrum> const three = analysed(pairs, 48000.0, error);
    ASSERT_TRUE(three);
    EXPECT_GT(three->clippedSeconds, 0.0);
}

TEST(ToneMatchAnalyse, ATonePeaksAtItsPoint) {
    std::string error;
    std::optional<Spectrum> const spectrum =
        analysed(kv::test::sine(1000.0, 48000.0, 3 * 48000, 0.5), 48000.0, error);
    ASSERT_TRUE(spectrum) << error;
    auto const loudest = std::max_element(spectrum->levels.begin(), spectrum->levels.end());
    EXPECT_EQ(loudest - spectrum->levels.begin(), 30);
    // Six points make an octave, so point 24 is 500 Hz.
    EXPECT_GT(spectrum->levels[30], spectrum->levels[24] + 60.0f) << "an octave below hears only leakage";
}

// The unit follows the value before rounding: 999.9 stays in Hz although it prints as 1000, and
// 9999 keeps its decimal although it prints as 10.0.
TEST(ToneMatchText, Hertz) {
    EXPECT_EQ(kv::tonematch::hertz(99.2), "99 Hz");
    EXPECT_EQ(kv::tonematch::hertz(999.9), "1000 Hz");
    EXPECT_EQ(kv::tonematch::hertz(1000.0), "1.0 kHz");
    EXPECT_EQ(kv::tonematch::hertz(9999.0), "10.0 kHz");
    EXPECT_EQ(kv::tonematch::hertz(16000.0), "16 kHz");
}

TEST(ToneMatchText, RoundingTakesHalvesAwayFromZero) {
    struct Case {
        double value, rounded;
    };
    // 0.15 / 0.1 is 1.4999999999999998 in doubles: just under the half, so it goes down.
    for (Case const test :
         {Case{0.25, 0.3}, Case{-0.25, -0.3}, Case{0.05, 0.1}, Case{-0.05, -0.1}, Case{1.05, 1.1},
          Case{0.15, 0.1}, Case{0.35, 0.3}, Case{0.24, 0.2}, Case{-12.0, -12.0}, Case{0.0, 0.0}}) {
        SCOPED_TRACE(test.value);
        // The tolerance absorbs the last bits in which a multiple of 0.1 differs from the literal,
        // and is far below a step of 0.1.
        EXPECT_NEAR(kv::tonematch::roundToTenth(test.value), test.rounded, 1e-12);
    }
}

// With the flag set, values at or below -200 become null and the others are rounded to tenths;
// without it the same values stay numbers.
TEST(ToneMatchText, CurveNullsOnlyTheFloor) {
    std::array<float, kv::tonematch::pointCount> values{};
    values[0] = -200.0f;
    // Just above the floor, so it must stay a number.
    values[1] = -199.9f;
    values[2] = -300.0f;
    values[3] = 1.25f;
    values[4] = -0.04f;
    kv::json const withNulls = kv::tonematch::curve(values, true);
    ASSERT_EQ(withNulls.size(), kv::tonematch::pointCount);
    EXPECT_TRUE(withNulls[0].is_null());
    EXPECT_EQ(withNulls[1].get<double>(), static_cast<double>(-199.9f));
    EXPECT_TRUE(withNulls[2].is_null());
    // 1.25 rounds to 1.3 and is held as a float, so the expected number is 1.3f widened to double,
    // not the double 1.3.
    EXPECT_EQ(withNulls[3].get<double>(), static_cast<double>(1.3f));
    EXPECT_EQ(withNulls[4].get<double>(), 0.0);
    kv::json const plain = kv::tonematch::curve(values, false);
    EXPECT_EQ(plain[0].get<double>(), -200.0);
    // A value below the floor is passed on as it is, not raised to -200.
    EXPECT_EQ(plain[2].get<double>(), -300.0);
}

}  // namespace
