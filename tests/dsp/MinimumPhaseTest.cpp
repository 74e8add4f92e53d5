#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "kv/dsp/Fft.h"
#include "kv/dsp/MinimumPhase.h"

namespace {

using kv::dsp::minimumPhase;
using kv::dsp::minimumPhaseFromMagnitude;

/// |H| on the M = n/2 + 1 bins of an n-point transform, for a response given as a function
/// of the angular frequency.
template <typename Response>
std::vector<float> magnitudesOf(std::uint64_t n, Response&& response) {
    std::vector<float> magnitudes(n / 2 + 1);
    for (std::uint64_t k = 0; k <= n / 2; ++k)
        magnitudes[k] =
            static_cast<float>(std::abs(response(2.0 * std::numbers::pi * double(k) / double(n))));
    return magnitudes;
}

/// The magnitudes of a response zero-padded to n points.
std::vector<float> measuredMagnitudes(std::vector<float> signal, std::uint64_t n) {
    signal.resize(n, 0.0f);
    kv::dsp::Fft fft;
    fft.prepare(n);
    std::vector<float> re(n / 2 + 1), im(n / 2 + 1);
    fft.forward(signal, re, im);
    for (std::uint64_t k = 0; k <= n / 2; ++k) re[k] = std::hypot(re[k], im[k]);
    return re;
}

double energy(std::vector<float> const& x, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count && i < x.size(); ++i) sum += double(x[i]) * x[i];
    return sum;
}

// A one-pole low-pass (1 − a)/(1 − a·z⁻¹) is minimum phase, so its magnitude alone must
// give back its impulse response (1 − a)·aⁿ; the fade over the last 32 of 256 samples
// only touches values below 1e-11.
TEST(MinimumPhase, RebuildsAMinimumPhaseResponseFromItsMagnitude) {
    constexpr double a = 0.9;
    constexpr std::uint64_t n = 4096;
    auto const magnitudes =
        magnitudesOf(n, [=](double w) { return (1.0 - a) / (1.0 - a * std::polar(1.0, -w)); });
    auto const h = minimumPhaseFromMagnitude(magnitudes, 256);
    ASSERT_EQ(h.size(), 256u);
    for (std::size_t t = 0; t < 200; ++t) EXPECT_NEAR(h[t], (1.0 - a) * std::pow(a, double(t)), 1e-5) << t;

    auto const measured = measuredMagnitudes(h, n);
    for (std::uint64_t k = 0; k <= n / 2; ++k)
        EXPECT_NEAR(20 * std::log10(measured[k] / magnitudes[k]), 0.0, 0.01) << "bin " << k;
}

// A linear-phase low-pass (a Hann-windowed sinc centred at sample 31) has its energy in the
// middle; its minimum-phase version keeps the magnitude and moves the energy to the start.
TEST(MinimumPhase, KeepsTheMagnitudeOfAResponseAndMovesItsEnergyForward) {
    std::vector<float> linear(63);
    for (std::size_t t = 0; t < linear.size(); ++t) {
        double const x = double(t) - 31.0;
        double const sinc = x == 0.0 ? 0.25 : std::sin(0.25 * std::numbers::pi * x) / (std::numbers::pi * x);
        linear[t] =
            static_cast<float>(sinc * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (t + 1) / 64.0)));
    }
    auto const minimum = minimumPhase(linear, 256);
    ASSERT_EQ(minimum.size(), 256u);

    constexpr std::uint64_t n = 1024;
    auto const wanted = measuredMagnitudes(linear, n), got = measuredMagnitudes(minimum, n);
    for (std::uint64_t k = 0; k <= n / 2; ++k) {
        double const wantedDb = 20 * std::log10(wanted[k]);
        if (wantedDb > -40.0) {
            EXPECT_NEAR(20 * std::log10(got[k]), wantedDb, 0.05) << "bin " << k;
        }
    }
    for (std::size_t count : {4, 16, 31}) EXPECT_GT(energy(minimum, count), energy(linear, count)) << count;
}

// A response that is already minimum phase comes back unchanged, as far as the measuring
// transform's length keeps the cepstrum from aliasing: 1 − a·z⁻¹ has cepstral terms aⁿ/n,
// which fold back from the transform length N. The first row fails a transform shorter
// than 64 points (N = 16 leaves an error near 2e-3), the second one shorter than four
// times the length (N = 256 leaves about 3e-4).
TEST(MinimumPhase, KeepsAResponseThatIsAlreadyMinimumPhase) {
    struct Case {
        float a;
        std::uint64_t length;
        double tolerance;
    };
    for (Case c : {Case{0.8f, 4, 1e-6}, Case{0.99f, 100, 5e-5}}) {
        SCOPED_TRACE(testing::Message() << "a = " << c.a << ", length " << c.length);
        auto const h = minimumPhase(std::vector<float>{1.0f, -c.a}, c.length);
        ASSERT_EQ(h.size(), c.length);
        EXPECT_NEAR(h[0], 1.0, c.tolerance);
        EXPECT_NEAR(h[1], -c.a, c.tolerance);
        for (std::size_t t = 2; t < h.size(); ++t) EXPECT_NEAR(h[t], 0.0, c.tolerance) << t;
    }
}

TEST(MinimumPhase, FlatMagnitudeGivesAUnitImpulse) {
    struct Case {
        std::uint64_t bins, length;
    };
    for (Case c : {Case{3, 2}, Case{3, 9}, Case{33, 7}, Case{33, 64}, Case{513, 100}}) {
        SCOPED_TRACE(testing::Message() << c.bins << " bins, length " << c.length);
        auto const h = minimumPhaseFromMagnitude(std::vector<float>(c.bins, 1.0f), c.length);
        ASSERT_EQ(h.size(), c.length);
        EXPECT_NEAR(h[0], 1.0f, 1e-5f);
        for (std::size_t t = 1; t < h.size(); ++t) EXPECT_NEAR(h[t], 0.0f, 1e-5f) << t;
    }
    // With one sample, that sample is the whole fade.
    EXPECT_EQ(minimumPhaseFromMagnitude(std::vector<float>(33, 1.0f), 1), std::vector<float>{0.0f});
}

TEST(MinimumPhase, UnusableBinCountsAndZeroLengthGiveZeros) {
    struct Case {
        std::uint64_t bins, length;
    };
    for (Case c : {Case{0, 5}, Case{1, 5}, Case{2, 5}, Case{4, 5}, Case{6, 5}, Case{34, 5}, Case{33, 0}}) {
        SCOPED_TRACE(testing::Message() << c.bins << " bins, length " << c.length);
        EXPECT_EQ(minimumPhaseFromMagnitude(std::vector<float>(c.bins, 1.0f), c.length),
                  std::vector<float>(c.length, 0.0f));
    }
    EXPECT_TRUE(minimumPhase(std::vector<float>{1.0f, 0.5f}, 0).empty());
}

// Fade lengths: ⌊m/8⌋ samples, at least one, ending in a zero at m − 1.
TEST(MinimumPhase, FadesTheEndOfTheKeptResponse) {
    // A one-pole with a = 0.99 is still far from zero after 64 samples.
    auto const magnitudes =
        magnitudesOf(128, [](double w) { return 0.01 / (1.0 - 0.99 * std::polar(1.0, -w)); });
    auto const full = minimumPhaseFromMagnitude(magnitudes, 128);
    struct Case {
        std::uint64_t length, kept, fade;
    };
    for (Case c : {Case{7, 7, 1}, Case{16, 16, 2}, Case{64, 64, 8}, Case{300, 128, 16}}) {
        SCOPED_TRACE(c.length);
        auto const h = minimumPhaseFromMagnitude(magnitudes, c.length);
        ASSERT_EQ(h.size(), c.length);
        for (std::uint64_t t = 0; t + c.fade < c.kept; ++t) EXPECT_NEAR(h[t], full[t], 1e-6f) << t;
        for (std::uint64_t j = 1; j <= c.fade; ++j) {
            std::uint64_t const t = c.kept - c.fade + j - 1;
            double const factor = 0.5 * (1.0 + std::cos(std::numbers::pi * double(j) / double(c.fade)));
            // The unfaded value at t is the 128-sample design's, which the fade left alone
            // wherever this case's fade lies before sample 112.
            if (t < 112) {
                EXPECT_NEAR(h[t], full[t] * factor, 1e-6) << t;
            }
        }
        EXPECT_EQ(h[c.kept - 1], 0.0f);
        for (std::uint64_t t = c.kept; t < c.length; ++t) EXPECT_EQ(h[t], 0.0f) << t;
    }
}

TEST(MinimumPhase, ZeroAndInvalidMagnitudesBecomeTheFloor) {
    for (float value : {0.0f, std::nanf(""), INFINITY}) {
        SCOPED_TRACE(value);
        auto const h = minimumPhaseFromMagnitude(std::vector<float>(65, value), 32);
        EXPECT_NEAR(h[0], 1e-10f, 1e-15f);
        for (std::size_t t = 1; t < h.size(); ++t) EXPECT_NEAR(h[t], 0.0f, 1e-15f) << t;
    }
}

// Parseval: the unfaded response's energy is the magnitudes' energy; fading and cutting only
// remove energy.
TEST(MinimumPhase, NeverAddsEnergy) {
    constexpr std::uint64_t n = 512;
    auto const magnitudes = magnitudesOf(n, [](double w) {
        return 1.0 + 3.0 * std::exp(-std::pow((w - 1.0) / 0.2, 2.0)) + 0.5 * std::cos(5.0 * w);
    });
    double spectral = double(magnitudes[0]) * magnitudes[0] + double(magnitudes[n / 2]) * magnitudes[n / 2];
    for (std::uint64_t k = 1; k < n / 2; ++k) spectral += 2.0 * double(magnitudes[k]) * magnitudes[k];
    spectral /= double(n);
    for (std::uint64_t length : {8, 64, 512, 1000}) {
        SCOPED_TRACE(length);
        auto const h = minimumPhaseFromMagnitude(magnitudes, length);
        EXPECT_LE(energy(h, h.size()), spectral * (1.0 + 1e-5));
    }
}

}  // namespace
