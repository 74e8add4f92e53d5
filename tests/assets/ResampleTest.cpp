#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "kv/assets/Resample.h"

namespace {

/// Owns channels of samples and lends them as a block from a start frame.
struct Signal {
    std::vector<std::vector<float>> channels;
    std::vector<float const*> pointers;

    kv::ConstAudioBlock block(std::uint64_t start = 0) {
        pointers.clear();
        for (auto const& channel : channels) pointers.push_back(channel.data());
        std::uint64_t const frames = channels.empty() ? 0 : channels.front().size();
        return {pointers.data(), pointers.size(), start, frames - start};
    }
};

Signal sine(double hz, double rate, std::size_t frames, std::size_t channels = 1) {
    Signal signal;
    for (std::size_t c = 0; c < channels; ++c) {
        auto& channel = signal.channels.emplace_back(frames);
        for (std::size_t n = 0; n < frames; ++n)
            channel[n] = float((c + 1) * 0.5 * std::sin(2.0 * std::numbers::pi * hz * double(n) / rate));
    }
    return signal;
}

/// The largest difference from a sine at the output's positions, away from the ends.
double sineError(kv::AudioBuffer const& out, std::size_t channel, double hz, double rate, std::size_t margin,
                 double amplitude = 0.5) {
    double worst = 0.0;
    for (std::size_t j = margin; j + margin < out.frameCount(); ++j) {
        double const expected = amplitude * std::sin(2.0 * std::numbers::pi * hz * double(j) / rate);
        worst = std::max(worst, std::abs(double(out.channel(channel)[j]) - expected));
    }
    return worst;
}

double rms(float const* samples, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from));
}

}  // namespace

TEST(Resample, CopiesWhenThereIsNothingToConvert) {
    Signal signal = sine(440.0, 48000.0, 1000, 2);
    struct Case {
        double from, to;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    for (Case const c : {Case{48000, 48000}, Case{48000, 0}, Case{-1, 48000}, Case{0, 0}, Case{nan, 48000}}) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        kv::AudioBuffer const out = kv::resample(signal.block(200), c.from, c.to);
        ASSERT_EQ(out.channelCount(), 2u);
        ASSERT_EQ(out.frameCount(), 800u);
        for (std::size_t ch = 0; ch < 2; ++ch)
            for (std::size_t n = 0; n < 800; ++n) ASSERT_EQ(out.channel(ch)[n], signal.channels[ch][n + 200]);
    }
    Signal empty;
    empty.channels.assign(3, {});
    kv::AudioBuffer const none = kv::resample(empty.block(), 44100.0, 48000.0);
    EXPECT_EQ(none.channelCount(), 3u);
    EXPECT_EQ(none.frameCount(), 0u);
}

TEST(Resample, OutputLengthFollowsTheRatio) {
    struct Case {
        std::size_t frames;
        double from, to;
        std::uint64_t expected;
    };
    for (Case const c : {Case{44100, 44100, 48000, 48000}, Case{48000, 48000, 44100, 44100}, Case{1, 22050, 44100, 2},
                         Case{1000, 96000, 48000, 500}, Case{1001, 96000, 48000, 501}}) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames " << c.from << " -> " << c.to);
        Signal signal = sine(100.0, c.from, c.frames);
        EXPECT_EQ(kv::resample(signal.block(), c.from, c.to).frameCount(), c.expected);
    }
}

TEST(Resample, RefusesResultsBeyondAnyMemory) {
    Signal signal = sine(100.0, 48000.0, 1000);
    EXPECT_THROW(kv::resample(signal.block(), 1e-9, 48000.0), std::bad_alloc);
}

// Upsampling costs up to 2t taps per output frame whatever the ratio; a claimed rate of
// a few hertz must not turn a short block into minutes of work.
TEST(Resample, RefusesUpsamplingBeyondAThousandFold) {
    Signal signal = sine(0.1, 1.0, 174);
    EXPECT_THROW(kv::resample(signal.block(), 1.0, 48000.0), std::length_error);
    EXPECT_THROW(kv::resample(signal.block(), 1000.0, 1025000.0), std::length_error);
    // The widest real pair converts, with and without the phase table.
    for (double from : {1000.0, 1001.0}) {
        SCOPED_TRACE(from);
        kv::AudioBuffer const out = kv::resample(signal.block(), from, 768000.0);
        EXPECT_EQ(out.frameCount(), static_cast<std::uint64_t>(std::ceil(174.0 * 768000.0 / from - 1e-9)));
    }
}

TEST(Resample, ExtremeRatesGiveBoundedFiniteAudio) {
    // A file may claim any rate. About 10 MHz down to 48 kHz needs a kernel far longer
    // than this block, and a phase table of a thousand such rows would be hundreds of
    // megabytes: every frame is evaluated directly instead.
    Signal signal = sine(1000.0, 9999984.0, 20000);
    kv::AudioBuffer const out = kv::resample(signal.block(), 9999984.0, 48000.0);
    ASSERT_EQ(out.frameCount(), 97u);
    for (std::size_t j = 0; j < out.frameCount(); ++j) {
        ASSERT_TRUE(std::isfinite(out.channel(0)[j])) << "frame " << j;
        ASSERT_LE(std::abs(out.channel(0)[j]), 1.0f) << "frame " << j;
    }
}

TEST(Resample, KernelHalfLengthFollowsTheTransitionBand) {
    struct Case {
        double from, to;
        std::uint64_t halfLength;
    };
    for (Case const c : {Case{44100, 48000, 72}, Case{48000, 44100, 78}, Case{96000, 48000, 143}, Case{48000, 8000, 427}}) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        EXPECT_EQ(kv::detail::resampleHalfLength(c.from, c.to), c.halfLength);
    }
}

TEST(Resample, AnImpulseSpreadsOverTheKernelsLength) {
    // An impulse in the middle reaches exactly the outputs whose input position lies
    // within t = 72 frames of it, so the measured span pins the kernel's length.
    Signal impulse;
    impulse.channels.assign(1, std::vector<float>(1000, 0.0f));
    impulse.channels[0][500] = 1.0f;
    kv::AudioBuffer const out = kv::resample(impulse.block(), 44100.0, 48000.0);
    std::size_t first = out.frameCount(), last = 0;
    for (std::size_t j = 0; j < out.frameCount(); ++j)
        if (out.channel(0)[j] != 0.0f) {
            first = std::min(first, j);
            last = j;
        }
    double const step = 44100.0 / 48000.0;
    EXPECT_GT(double(first) * step, 500.0 - 72.0);
    EXPECT_LE(double(first - 1) * step, 500.0 - 72.0);
    EXPECT_LT(double(last) * step, 500.0 + 72.0);
    EXPECT_GE(double(last + 1) * step, 500.0 + 72.0);
}

TEST(Resample, ConstantLevelHoldsAwayFromTheEnds) {
    Signal ones;
    ones.channels.assign(1, std::vector<float>(4410, 1.0f));
    kv::AudioBuffer const out = kv::resample(ones.block(), 44100.0, 48000.0);
    ASSERT_EQ(out.frameCount(), 4800u);
    float const* y = out.channel(0);
    std::size_t const margin = 80;  // t input frames and a little more, in output frames
    for (std::size_t j = margin; j + margin < out.frameCount(); ++j) ASSERT_NEAR(y[j], 1.0, 1e-4) << "frame " << j;
    // Near the ends the missing taps count as silence; most at the last output frame,
    // which lies past the last input frame.
    EXPECT_GT(std::abs(y[0] - 1.0f), 1e-3f);
    std::size_t worst = 0;
    for (std::size_t j = 0; j < out.frameCount(); ++j)
        if (std::abs(y[j] - 1.0f) > std::abs(y[worst] - 1.0f)) worst = j;
    EXPECT_EQ(worst, out.frameCount() - 1);
    EXPECT_LT(y[worst], 0.95f);
}

TEST(Resample, KeepsThePassBandAndRemovesTheStopBand) {
    // 23 kHz lies above 22050 Hz, the new Nyquist frequency; 1 kHz lies deep in the pass band.
    Signal high = sine(23000.0, 48000.0, 48000);
    kv::AudioBuffer const removed = kv::resample(high.block(), 48000.0, 44100.0);
    double const leftDb = 20.0 * std::log10(rms(removed.channel(0), 1000, 43000) / (0.5 / std::sqrt(2.0)));
    EXPECT_LT(leftDb, -90.0);

    Signal low = sine(1000.0, 48000.0, 48000, 2);
    kv::AudioBuffer const kept = kv::resample(low.block(), 48000.0, 44100.0);
    EXPECT_LT(sineError(kept, 0, 1000.0, 44100.0, 200), 1e-4);
    EXPECT_LT(sineError(kept, 1, 1000.0, 44100.0, 200, 1.0), 2e-4);  // channels convert alike
}

TEST(Resample, ConvertsAccuratelyWithAndWithoutThePhaseTable) {
    // 44100 to 48000 uses the phase table; 44100.5 is not a whole rate, so every frame
    // is evaluated directly; 44100 to 47999 has too many phases for a table.
    struct Case {
        double from, to;
    };
    for (Case const c : {Case{44100, 48000}, Case{44100.5, 48000}, Case{44100, 47999}, Case{48000, 44100}}) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        Signal signal = sine(3000.0, c.from, 22050);
        kv::AudioBuffer const out = kv::resample(signal.block(), c.from, c.to);
        EXPECT_LT(sineError(out, 0, 3000.0, c.to, 200), 1e-4);
    }
}

TEST(Resample, ReadsFromTheBlocksStartFrame) {
    Signal signal = sine(500.0, 44100.0, 3000);
    kv::AudioBuffer const fromOffset = kv::resample(signal.block(1000), 44100.0, 48000.0);
    Signal tail;
    tail.channels.emplace_back(signal.channels[0].begin() + 1000, signal.channels[0].end());
    kv::AudioBuffer const fromCopy = kv::resample(tail.block(), 44100.0, 48000.0);
    ASSERT_EQ(fromOffset.frameCount(), fromCopy.frameCount());
    for (std::size_t j = 0; j < fromCopy.frameCount(); ++j) ASSERT_EQ(fromOffset.channel(0)[j], fromCopy.channel(0)[j]);
}
