#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "AudioThreadGuard.h"
#include "TestSignals.h"
#include "kv/dsp/StreamResampler.h"

namespace {

using kv::dsp::StreamResampler;
using kv::test::sine;

/// The whole input through a fresh resampler in blocks of `blockFrames`, each output span
/// sized by `maxOutput`, under the allocation guard.
std::vector<float> resample(StreamResampler& resampler, std::vector<float> const& input,
                            std::uint64_t blockFrames) {
    std::vector<float> output, block(resampler.maxOutput(blockFrames));
    for (std::uint64_t start = 0; start < input.size(); start += blockFrames) {
        std::uint64_t const frames = std::min<std::uint64_t>(blockFrames, input.size() - start);
        std::uint64_t made = 0;
        {
            kv::test::AudioThreadScope audio("StreamResampler::process");
            made = resampler.process({input.data() + start, frames}, block);
        }
        EXPECT_LE(made, resampler.maxOutput(frames));
        output.insert(output.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(made));
    }
    return output;
}

TEST(StreamResampler, ReducesTheRatioAndSizesTheFilter) {
    struct Case {
        double in, out;
        std::uint64_t l, m, half, rows;
        bool exact;
    };
    Case const cases[] = {
        {44100, 48000, 147, 160, 16, 160, true},      {48000, 44100, 160, 147, 18, 147, true},
        {48000, 48000.3, 1, 1, 16, 1, true},          {96000, 48000, 2, 1, 32, 1, true},
        {22050, 96000, 147, 640, 16, 640, true},      {96000, 44100, 320, 147, 35, 147, true},
        {44100, 48001, 44100, 48001, 16, 257, false}, {std::nan(""), 48000, 1, 1, 16, 1, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
        StreamResampler resampler;
        EXPECT_EQ(resampler.prepare(c.in, c.out), c.half);
        EXPECT_EQ(resampler.inStep(), c.l);
        EXPECT_EQ(resampler.outStep(), c.m);
        EXPECT_EQ(resampler.taps(), 2 * c.half);
        EXPECT_EQ(resampler.phaseRows(), c.rows);
        EXPECT_EQ(resampler.isExact(), c.exact);
    }
}

TEST(StreamResampler, RoundTripDelays) {
    struct Case {
        double outer, inner;
        std::uint64_t delay;
    };
    for (Case c : {Case{44100, 48000, 32}, Case{48000, 44100, 35}, Case{48000, 48000, 0},
                   Case{48000, 48000.4, 0}, Case{48000, 96000, 31}, Case{96000, 48000, 62}}) {
        SCOPED_TRACE(testing::Message() << c.outer << " <-> " << c.inner);
        EXPECT_EQ(StreamResampler::roundTripDelay(c.outer, c.inner), c.delay);
    }
}

TEST(StreamResampler, FirstOutputNeedsHalfTheFilterOfInput) {
    for (auto [in, out] :
         {std::pair{44100.0, 48000.0}, std::pair{48000.0, 44100.0}, std::pair{48000.0, 48000.0}}) {
        SCOPED_TRACE(testing::Message() << in << " -> " << out);
        StreamResampler resampler;
        std::uint64_t const half = resampler.prepare(in, out);
        float const one = 1.0f;
        float output[4];
        for (std::uint64_t i = 1; i < half; ++i) ASSERT_EQ(resampler.process({&one, 1}, output), 0u) << i;
        EXPECT_GE(resampler.process({&one, 1}, output), 1u);
    }
}

// With equal rates the filter is a 32-tap linear-phase low-pass with unit gain at DC;
// output k lies on input k. Its windowed sinc is half down (-6 dB) at its cutoff, 0.437 of
// the rate, which pins that constant to a few ten-thousandths, and the Kaiser window
// keeps Nyquist below -55 dB.
TEST(StreamResampler, EqualRatesGiveALinearPhaseLowPass) {
    StreamResampler resampler;
    resampler.prepare(48000, 48000);
    std::vector<float> impulse(200, 0.0f);
    impulse[40] = 1.0f;
    auto const response = resample(resampler, impulse, 200);
    ASSERT_EQ(response.size(), 200u - 15u);
    double sum = 0.0;
    for (float v : response) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-6);
    EXPECT_GT(response[40], 0.8f);
    for (int d = 1; d < 16; ++d) EXPECT_FLOAT_EQ(response[40 - d], response[40 + d]) << d;
    for (int d = 16; d < 40; ++d) {
        EXPECT_EQ(response[40 - d], 0.0f) << d;
        EXPECT_EQ(response[40 + d], 0.0f) << d;
    }

    struct Point {
        double fractionOfRate, expectedDb, toleranceDb;
    };
    for (Point p : {Point{0.1, 0.0, 0.01}, Point{0.3, 0.0, 0.01}, Point{0.437, -6.02, 0.1}}) {
        SCOPED_TRACE(p.fractionOfRate);
        std::complex<double> bin = 0.0;
        for (std::size_t t = 0; t < response.size(); ++t)
            bin +=
                double(response[t]) * std::polar(1.0, -2.0 * std::numbers::pi * p.fractionOfRate * double(t));
        EXPECT_NEAR(kv::test::toDb(std::abs(bin)), p.expectedDb, p.toleranceDb);
    }
    double nyquist = 0.0;
    for (std::size_t t = 0; t < response.size(); ++t) nyquist += t % 2 == 0 ? response[t] : -response[t];
    EXPECT_LT(kv::test::toDb(std::abs(nyquist)), -55.0);
}

// Output k lies at input time k·L/M, so a sine carries on at the new rate in phase: a
// wrong step drifts away from the ideal sine within a few hundred samples. The design
// stays within about 4e-4 of the ideal sine; the 15 kHz row with 257 interpolated rows
// fails (near 8e-3) if outputs take the nearest row instead of interpolating.
TEST(StreamResampler, SinesKeepTheirFrequency) {
    struct Case {
        double in, out, frequencyHz;
        std::uint64_t blockFrames;
    };
    Case const cases[] = {
        {44100, 48000, 1000, 37},   {48000, 44100, 5000, 512}, {48000, 96000, 10000, 64},
        {96000, 44100, 15000, 100}, {44100, 48001, 1000, 33},  {44100, 48000, 12000, 1},
        {44100, 48001, 15000, 512},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frequencyHz << " Hz, " << c.in << " -> " << c.out);
        StreamResampler resampler;
        resampler.prepare(c.in, c.out);
        auto const output = resample(
            resampler, sine(c.frequencyHz, c.in, static_cast<std::uint64_t>(c.in / 2)), c.blockFrames);
        auto const ideal = sine(c.frequencyHz, c.out, output.size());
        float worst = 0.0f;
        // The filter needs its length to settle after the sine's abrupt start.
        for (std::size_t k = 100; k < output.size(); ++k)
            worst = std::max(worst, std::abs(output[k] - ideal[k]));
        EXPECT_LT(worst, 2e-3f);
    }
}

// Down-sampling must remove what the new rate cannot carry, or it folds back as aliases.
TEST(StreamResampler, RemovesWhatLiesAboveTheNewNyquist) {
    struct Case {
        double in, out, frequencyHz;
    };
    for (Case c : {Case{48000, 44100, 23000}, Case{96000, 44100, 30000}, Case{96000, 48000, 40000}}) {
        SCOPED_TRACE(testing::Message() << c.frequencyHz << " Hz, " << c.in << " -> " << c.out);
        StreamResampler resampler;
        resampler.prepare(c.in, c.out);
        auto const output =
            resample(resampler, sine(c.frequencyHz, c.in, static_cast<std::uint64_t>(c.in / 4)), 256);
        double energy = 0.0;
        for (std::size_t t = 500; t < output.size(); ++t) energy += double(output[t]) * output[t];
        double const rmsDb = 10.0 * std::log10(energy / double(output.size() - 500) * 2.0);
        EXPECT_LT(rmsDb, -55.0);
    }
}

TEST(StreamResampler, OutputDoesNotDependOnBlockSizes) {
    StreamResampler whole, pieces;
    whole.prepare(44100, 48000);
    pieces.prepare(44100, 48000);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> input(20000);
    for (auto& v : input) v = dist(rng);
    auto const expected = resample(whole, input, input.size());
    std::vector<float> got, block(pieces.maxOutput(700));
    std::uniform_int_distribution<std::uint64_t> sizes(1, 700);
    for (std::uint64_t start = 0; start < input.size();) {
        std::uint64_t const frames = std::min<std::uint64_t>(sizes(rng), input.size() - start);
        std::uint64_t const made = pieces.process({input.data() + start, frames}, block);
        got.insert(got.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(made));
        start += frames;
    }
    EXPECT_EQ(got, expected);

    // Reset starts the stream over.
    {
        kv::test::AudioThreadScope audio("StreamResampler::reset");
        EXPECT_EQ(pieces.reset(), 16u);
    }
    EXPECT_EQ(resample(pieces, input, 512), expected);
}

}  // namespace
