/*
 * Checks a real-input FFT against a slow direct DFT, against spectra known in closed form, and by
 * inverting its own output. Real signals go in through forward, which fills separate real and
 * imaginary arrays of n/2 + 1 bins, and inverse turns those back into n samples. The half-size
 * complex transform is also driven directly, in place on the object's work arrays. Each Fft must
 * be prepared before its size, bins or work arrays are used, and the main accuracy tests repeat
 * for both instruction choices.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/dsp/Fft.h"

namespace {

using kv::dsp::Fft;
using kv::dsp::FftInstructions;

/// Both kernel sets: the AVX2 one (where this processor has it) and the SSE2 baseline.
constexpr FftInstructions instructionSets[] = {FftInstructions::automatic, FftInstructions::sse2};

// The caller's seed fixes the sequence, so a failure repeats with the same samples, and different
// seeds give independent signals.
std::vector<float> randomSignal(std::uint64_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (auto& v : x) v = dist(rng);
    return x;
}

/// The textbook DFT in double precision (its first `bins` bins, all by default): what the
/// transform must equal.
std::vector<std::complex<double>> directDft(std::vector<std::complex<double>> const& x, double sign,
                                            std::size_t bins = 0) {
    // All n roots are tabulated once. Reducing k * t modulo n picks the same angle without
    // rounding: for n = 8, k = 3, t = 5 the product 15 becomes root 7. The cost is still n
    // operations per bin, which is why callers can ask for fewer bins.
    std::size_t const n = x.size();
    std::vector<std::complex<double>> roots(n), out(bins == 0 ? n : bins);
    for (std::size_t j = 0; j < n; ++j)
        roots[j] =
            std::polar(1.0, sign * 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n));
    for (std::size_t k = 0; k < out.size(); ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t t = 0; t < n; ++t) sum += x[t] * roots[(k * t) % n];
        out[k] = sum;
    }
    return out;
}

// Holds the bins from DC to half the sample rate. For a real signal the remaining bins are complex
// conjugates of these, so n/2 + 1 of them describe it completely.
struct Spectrum {
    std::vector<float> re, im;
};

// The outputs are sized from bins(), so fft must already be prepared, and x must hold at least
// size() samples or the zeros set here come back.
Spectrum forwardOf(Fft& fft, std::vector<float> const& x) {
    Spectrum s{std::vector<float>(fft.bins()), std::vector<float>(fft.bins())};
    fft.forward(x, s.re, s.im);
    return s;
}

TEST(Fft, PreparesTheNextPowerOfTwoOfAtLeastFour) {
    struct Case {
        std::uint64_t requested, expected;
    };
    // Sizes round up, never down: 1000 gives 1024 points and 513 bins, while 1025 moves on to
    // 2048.
    for (Case c : {Case{0, 4}, Case{1, 4}, Case{2, 4}, Case{3, 4}, Case{4, 4}, Case{5, 8}, Case{1000, 1024},
                   Case{1024, 1024}, Case{1025, 2048}}) {
        SCOPED_TRACE(c.requested);
        Fft fft;
        fft.prepare(c.requested);
        EXPECT_EQ(fft.size(), c.expected);
        EXPECT_EQ(fft.bins(), c.expected / 2 + 1);
    }
}

// Every pass layout (radix-2 only, radix-4 only, radix-4 then radix-2, the scalar and the
// four-lane first pass) shows up between 4 and 4096 points.
TEST(Fft, ForwardEqualsTheDirectDft) {
    for (std::uint64_t n = 4; n <= 4096; n *= 2) {
        auto const x = randomSignal(n, static_cast<unsigned>(n));
        auto const expected = directDft({x.begin(), x.end()}, -1.0, n / 2 + 1);
        for (FftInstructions instructions : instructionSets) {
            SCOPED_TRACE(testing::Message() << n << " points, kernels " << int(instructions));
            Fft fft;
            fft.prepare(n, instructions);
            auto const spectrum = forwardOf(fft, x);
            double worst = 0.0;
            for (std::uint64_t k = 0; k <= n / 2; ++k)
                worst = std::max(
                    worst, std::abs(std::complex<double>(spectrum.re[k], spectrum.im[k]) - expected[k]));
            // The rms of a bin is about sqrt(N/3); float rounding stays near 1e-7 of that per pass.
            EXPECT_LT(worst, 2e-6 * std::sqrt(static_cast<double>(n)) * std::log2(static_cast<double>(n)));
        }
    }
}

TEST(Fft, ComplexTransformEqualsTheDirectDftBothWays) {
    for (std::uint64_t n : {4, 8, 16, 32, 64, 512, 2048}) {
        for (float sign : {-1.0f, 1.0f}) {
            for (FftInstructions instructions : instructionSets) {
                SCOPED_TRACE(testing::Message()
                             << n << " points, sign " << sign << ", kernels " << int(instructions));
                Fft fft;
                fft.prepare(n, instructions);
                // The complex transform has half the prepared size, so n = 4 exercises a two-point
                // transform. The input is copied in after prepare because the result overwrites
                // the same work arrays; re and im keep the original for the reference.
                auto const re = randomSignal(n / 2, 1), im = randomSignal(n / 2, 2);
                std::copy(re.begin(), re.end(), fft.workReal().begin());
                std::copy(im.begin(), im.end(), fft.workImag().begin());
                fft.complexTransform(sign);
                std::vector<std::complex<double>> xc(n / 2);
                for (std::size_t i = 0; i < n / 2; ++i) xc[i] = {re[i], im[i]};
                // The reference has no 1/N factor for either sign, so the positive-sign transform
                // must be unscaled too.
                auto const expected = directDft(xc, sign);
                for (std::size_t k = 0; k < n / 2; ++k) {
                    EXPECT_NEAR(fft.workReal()[k], expected[k].real(), 1e-4) << "bin " << k;
                    EXPECT_NEAR(fft.workImag()[k], expected[k].imag(), 1e-4) << "bin " << k;
                }
            }
        }
    }
}

TEST(Fft, ImpulseConstantAndCosineGiveTheirKnownSpectra) {
    constexpr std::uint64_t n = 256;
    Fft fft;
    fft.prepare(n);

    std::vector<float> impulse(n, 0.0f);
    // An impulse at sample 0 meets only the root 1 in each bin, so the whole spectrum is 1 with no
    // phase.
    impulse[0] = 1.0f;
    auto const flat = forwardOf(fft, impulse);
    for (std::uint64_t k = 0; k <= n / 2; ++k) {
        EXPECT_NEAR(flat.re[k], 1.0f, 1e-6f) << "bin " << k;
        EXPECT_NEAR(flat.im[k], 0.0f, 1e-6f) << "bin " << k;
    }

    auto const dc = forwardOf(fft, std::vector<float>(n, 1.0f));
    // The constant sums to n in bin 0, which pins the forward transform as unscaled.
    EXPECT_NEAR(dc.re[0], static_cast<float>(n), 1e-4f);
    for (std::uint64_t k = 1; k <= n / 2; ++k) {
        EXPECT_NEAR(dc.re[k], 0.0f, 1e-4f) << "bin " << k;
        EXPECT_NEAR(dc.im[k], 0.0f, 1e-4f) << "bin " << k;
    }

    for (std::uint64_t m : {1, 5, 64, 127}) {
        SCOPED_TRACE(testing::Message() << m << " cycles");
        std::vector<float> cosine(n);
        for (std::uint64_t t = 0; t < n; ++t)
            cosine[t] = static_cast<float>(std::cos(2.0 * std::numbers::pi * static_cast<double>(m * t) / n));
        auto const line = forwardOf(fft, cosine);
        for (std::uint64_t k = 0; k <= n / 2; ++k) {
            // A cosine splits evenly between bins m and n - m, so the visible one holds n/2 = 128.
            // The chosen m stay below 128, where the two halves would coincide and give 256.
            EXPECT_NEAR(line.re[k], k == m ? n / 2.0f : 0.0f, 1e-3f) << "bin " << k;
            EXPECT_NEAR(line.im[k], 0.0f, 1e-3f) << "bin " << k;
        }
    }
}

TEST(Fft, InverseOfForwardReturnsTheSignal) {
    for (std::uint64_t n = 4; n <= (1u << 16); n *= 2) {
        for (FftInstructions instructions : instructionSets) {
            SCOPED_TRACE(testing::Message() << n << " points, kernels " << int(instructions));
            Fft fft;
            fft.prepare(n, instructions);
            auto const x = randomSignal(n, 7);
            auto const spectrum = forwardOf(fft, x);
            std::vector<float> y(n);
            // Since forward does not scale, getting x back requires inverse to carry the whole
            // normalisation.
            fft.inverse(spectrum.re, spectrum.im, y);
            float worst = 0.0f;
            for (std::uint64_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(y[i] - x[i]));
            EXPECT_LT(worst, 1e-5f);
        }
    }
}

TEST(Fft, ProductOfSpectraInvertsToLinearConvolution) {
    constexpr std::uint64_t n = 128;
    Fft fft;
    fft.prepare(n);
    auto a = randomSignal(n, 3), b = randomSignal(n, 4);
    // Clearing the second halves leaves 64 samples in each signal. Their convolution is 64 + 64 -
    // 1 = 127 long and fits in 128 points; anything longer would wrap round and add to the start.
    std::fill(a.begin() + n / 2, a.end(), 0.0f);
    std::fill(b.begin() + n / 2, b.end(), 0.0f);
    auto const sa = forwardOf(fft, a), sb = forwardOf(fft, b);
    std::vector<float> pr(n / 2 + 1), pi(n / 2 + 1), y(n);
    for (std::uint64_t k = 0; k <= n / 2; ++k) {
        // Complex multiplication of each bin, written out because the parts live in separate
        // arrays.
        pr[k] = sa.re[k] * sb.re[k] - sa.im[k] * sb.im[k];
        pi[k] = sa.re[k] * sb.im[k] + sa.im[k] * sb.re[k];
    }
    fft.inverse(pr, pi, y);
    for (std::uint64_t t = 0; t < n; ++t) {
        double expected = 0.0;
        for (std::uint64_t j = 0; j <= t; ++j) expected += double(a[j]) * b[t - j];
        EXPECT_NEAR(y[t], expected, 1e-5) << "sample " << t;
    }
}

TEST(Fft, ForwardAndInverseAllocateNothing) {
    Fft fft;
    fft.prepare(4096);
    auto const x = randomSignal(4096, 5);
    // The buffers are built before the guard scope opens, since their own allocations would
    // otherwise fall inside it.
    std::vector<float> re(fft.bins()), im(fft.bins()), y(4096);
    kv::test::AudioThreadScope audio("Fft::forward and inverse");
    fft.forward(x, re, im);
    fft.inverse(re, im, y);
    fft.complexTransform(-1.0f);
}

TEST(Fft, TooShortSpansLeaveTheOutputUntouched) {
    Fft fft;
    fft.prepare(64);
    // The input is one sample short of 64, while re and im have the full 33 bins, so only x can
    // cause the refusal. The 7s mark output that was not written.
    std::vector<float> x(63, 1.0f), re(33, 7.0f), im(33, 7.0f), y(64, 7.0f);
    fft.forward(x, re, im);
    EXPECT_EQ(re[0], 7.0f);
    // Here only the real part is short, at 32 of 33 bins.
    fft.inverse(std::span<float const>(re).first(32), im, y);
    EXPECT_EQ(y[0], 7.0f);
    Fft unprepared;
    // An unprepared transform must also leave the output alone, even when the spans are long
    // enough for 64 points.
    unprepared.forward(std::vector<float>(64), re, im);
    EXPECT_EQ(re[0], 7.0f);
}

}  // namespace
