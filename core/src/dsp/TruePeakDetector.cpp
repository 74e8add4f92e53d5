#include "kv/dsp/TruePeakDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>

#include "kv/base/ProcessorFeatures.h"

namespace kv::dsp {

TruePeakDetector::TruePeakDetector() {
    constexpr double length = static_cast<double>(phases * taps);
    for (std::uint64_t k = 0; k < phases; ++k) {
        double sum = 0.0;
        for (std::uint64_t i = 0; i < taps; ++i) {
            double const n = static_cast<double>(phases * i + k);
            double const t = (n - length / 2.0) / static_cast<double>(phases);
            double const sinc =
                std::fabs(t) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
            double const window = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * n / length) +
                                  0.08 * std::cos(4.0 * std::numbers::pi * n / length);
            coefficients[k][i] = sinc * window;
            sum += coefficients[k][i];
        }
        for (double& c : coefficients[k]) c /= sum;
    }
}

void TruePeakDetector::reset() noexcept {
    history.fill(0.0f);
    writeIndex = 0;
}

namespace {

constexpr std::uint64_t before = TruePeakDetector::taps - 1;
/// Outputs summed side by side: 16 doubles, which stay in the registers.
constexpr std::uint64_t chunkFrames = 16;
using Coefficients = std::array<std::array<double, TruePeakDetector::taps>, TruePeakDetector::phases>;

/// Doubles side by side: two in an SSE2 register, four in an AVX2 one.
using Pair = double __attribute__((vector_size(16)));
using PairBits = std::int64_t __attribute__((vector_size(16)));
using Quad = double __attribute__((vector_size(32)));
using QuadBits = std::int64_t __attribute__((vector_size(32)));

/// The largest magnitude of the first n (at most 16) outputs of every phase, for the
/// samples window[11 ..] behind the 11 that come before them. Each phase's 12 products are
/// summed for 16 outputs side by side, so the sums do not wait on each other; each is
/// still taken in the order one output at a time would take it (coefficient 0 on the
/// newest sample first), bit for bit, and the largest is rounded to float once, which
/// gives what rounding each first would. Whole chunks, so that the loops keep their
/// length: the outputs past n are left out of the peak.
template <typename Lanes, typename LaneBits>
[[gnu::always_inline]] inline float chunkPeak(Coefficients const& coefficients, double const* window,
                                              std::size_t n) noexcept {
    constexpr std::uint64_t width = sizeof(Lanes) / sizeof(double);
    constexpr std::uint64_t groups = chunkFrames / width;
    Lanes largest[groups] = {};
    for (auto const& phase : coefficients) {
        Lanes y[groups] = {};
        for (std::uint64_t i = 0; i < TruePeakDetector::taps; ++i) {
            Lanes c = {};
            c += phase[i];
            double const* x = window + before - i;
            for (std::uint64_t g = 0; g < groups; ++g) {
                Lanes samples;
                std::memcpy(&samples, x + width * g, sizeof samples);
                y[g] += c * samples;
            }
        }
        // Lane by lane, |y| where it is above the largest so far: a NaN never wins, as
        // with std::max.
        for (std::uint64_t g = 0; g < groups; ++g) {
            LaneBits const magnitude = __builtin_bit_cast(LaneBits, y[g]) & std::numeric_limits<std::int64_t>::max();
            LaneBits const above = __builtin_bit_cast(Lanes, magnitude) > largest[g];
            largest[g] =
                __builtin_bit_cast(Lanes, (magnitude & above) | (__builtin_bit_cast(LaneBits, largest[g]) & ~above));
        }
    }
    double outputs[chunkFrames];
    std::memcpy(outputs, largest, sizeof outputs);
    double peak = 0.0;
    for (std::size_t j = 0; j < n; ++j) peak = std::max(peak, outputs[j]);
    return static_cast<float>(peak);
}

float chunkPeakBaseline(Coefficients const& coefficients, double const* window, std::size_t n) noexcept {
    return chunkPeak<Pair, PairBits>(coefficients, window, n);
}

/// The same sums four at a time (no fused multiply-adds: the build keeps products and sums
/// apart, so both give the same bits).
__attribute__((target("avx2"))) float chunkPeakAvx2(Coefficients const& coefficients, double const* window,
                                                     std::size_t n) noexcept {
    return chunkPeak<Quad, QuadBits>(coefficients, window, n);
}

using ChunkPeak = float (*)(Coefficients const&, double const*, std::size_t) noexcept;

ChunkPeak const chunkPeakHere = processorHasAvx2Fma() ? chunkPeakAvx2 : chunkPeakBaseline;

}  // namespace

float TruePeakDetector::process(std::span<float const> samples) noexcept {
    // The span goes through in chunks laid out in a row behind the 11 samples before them.
    std::array<double, before + chunkFrames> window{};
    // history[writeIndex + 1 ..] holds the 11 samples before the span, oldest first.
    for (std::uint64_t m = 0; m < before; ++m) window[m] = history[writeIndex + 1 + m];

    float peak = 0.0f;
    for (std::size_t done = 0; done < samples.size();) {
        std::size_t const n = std::min<std::size_t>(chunkFrames, samples.size() - done);
        for (std::size_t j = 0; j < n; ++j) window[before + j] = samples[done + j];
        peak = std::max(peak, chunkPeakHere(coefficients, window.data(), n));
        // The chunk's last 11 samples come before the next one.
        for (std::uint64_t m = 0; m < before; ++m) window[m] = window[n + m];
        done += n;
    }

    // Only the last 12 samples matter to the next span.
    for (float const x : samples.last(std::min<std::size_t>(samples.size(), taps))) {
        history[writeIndex] = x;
        history[writeIndex + taps] = x;
        writeIndex = (writeIndex + 1) % taps;
    }
    return peak;
}

}  // namespace kv::dsp
