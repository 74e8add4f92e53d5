/*
 * Estimates the pitch of one window of samples from how well it matches itself when shifted.
 * detect() removes the mean, correlates the window with its own delayed copies, scales the results
 * to -1..1 and picks the first strong peak, whose lag gives the frequency and whose height gives
 * the clarity. prepare() must run first: it sizes the buffers that detect() reuses without
 * allocating.
 */
#include "kv/practice/PitchDetector.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "kv/base/ProcessorFeatures.h"

namespace kv {

namespace {

constexpr double silentWindow = 1e-12;
constexpr std::size_t mostCandidates = 64;

/// Σ a[k]·b[k] for k < n, summed in eight interleaved partial sums that are then added in
/// a fixed order: independent adds that the compiler can pack, where one running sum would
/// wait on every add before it. Both builds below add in the same order.
[[gnu::always_inline]] inline double dotEightWays(double const* a, double const* b, std::size_t n) noexcept {
    double sums[8] = {};
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8)
        for (std::size_t j = 0; j < 8; ++j) sums[j] += a[k + j] * b[k + j];
    // Leftover products go to the first sums: with n = 11, k = 8, 9 and 10 land in sums 0, 1 and
    // 2.
    for (std::size_t j = 0; k < n; ++k, ++j) sums[j] += a[k] * b[k];
    return ((sums[0] + sums[4]) + (sums[1] + sums[5])) + ((sums[2] + sums[6]) + (sums[3] + sums[7]));
}

void lagProductsBaseline(double const* w, std::size_t n, std::size_t lags, double* out) noexcept {
    for (std::size_t tau = 0; tau <= lags; ++tau) out[tau] = dotEightWays(w, w + tau, n - tau);
}

// The shared loop is forced inline so that it is compiled for this target. Only avx2 is named, not
// fma, so the attribute does not allow fused multiply-adds that would round differently.
__attribute__((target("avx2"))) void lagProductsAvx2(double const* w, std::size_t n, std::size_t lags,
                                                      double* out) noexcept {
    for (std::size_t tau = 0; tau <= lags; ++tau) out[tau] = dotEightWays(w, w + tau, n - tau);
}

using LagProducts = void (*)(double const*, std::size_t, std::size_t, double*) noexcept;

LagProducts const lagProducts = processorHasAvx2Fma() ? lagProductsAvx2 : lagProductsBaseline;

}  // namespace

void PitchDetector::prepare(double sampleRate, std::size_t window) {
    rate = sampleRate;
    work.assign(window, 0.0);
    correlation.assign(window / 2 + 1, 0.0);
}

Pitch PitchDetector::detect(std::span<float const> window) noexcept {
    std::size_t const n = std::min(work.size(), window.size());
    if (n <= 3) return {};
    double mean = 0.0;
    for (std::size_t k = 0; k < n; ++k) mean += window[k];
    mean /= static_cast<double>(n);
    double energy = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        work[k] = window[k] - mean;
        energy += work[k] * work[k];
    }
    if (energy < silentWindow) return {};

    // At 12000 Hz with 1200 samples this is min(429 + 2, 600) = 431, which also stays inside
    // `correlation`.
    std::size_t const largest = std::min(static_cast<std::size_t>(std::ceil(rate / 28.0)) + 2, n / 2);
    double* c = correlation.data();
    lagProducts(work.data(), n, largest, c);
    double m = 2.0 * energy;
    for (std::size_t tau = 0; tau <= largest; ++tau) {
        // m is the energy of the two overlapping parts. One more lag drops one sample from each
        // part, so it is updated rather than summed again.
        if (tau > 0) m -= work[tau - 1] * work[tau - 1] + work[n - tau] * work[n - tau];
        c[tau] = m > silentWindow ? 2.0 * c[tau] / m : 0.0;
    }

    // Key maxima: the highest point of each positive lobe after the one around lag 0.
    std::size_t tau = 1;
    while (tau <= largest && c[tau] > 0.0) ++tau;
    if (tau > largest) return {};
    struct Candidate {
        std::size_t lag;
        double value;
    };
    std::array<Candidate, mostCandidates> candidates{};
    std::size_t found = 0;
    double highest = 0.0;
    while (tau < largest && found < mostCandidates) {
        while (tau <= largest && c[tau] <= 0.0) ++tau;
        if (tau > largest) break;
        std::size_t best = tau;
        while (tau <= largest && c[tau] > 0.0) {
            if (c[tau] > c[best]) best = tau;
            ++tau;
        }
        // A peak on the last lag is left out because the interpolation below reads c[lag + 1].
        if (best > 0 && best < largest) {
            candidates[found++] = {best, c[best]};
            highest = std::max(highest, c[best]);
        }
    }

    std::size_t const smallest = std::max<std::size_t>(2, static_cast<std::size_t>(rate / 1400.0));
    for (std::size_t i = 0; i < found; ++i) {
        Candidate const& candidate = candidates[i];
        // Multiples of the period peak about as high as the period itself, so the shortest lag
        // within 90% of the highest wins, not the highest.
        if (candidate.lag < smallest || candidate.value < 0.9 * highest) continue;
        std::size_t const lag = candidate.lag;
        double const before = c[lag - 1];
        double const at = c[lag];
        double const after = c[lag + 1];
        double const d = before - 2.0 * at + after;
        // Fits a parabola through three points: 0.80, 0.90, 0.86 give delta 0.214 and peak 0.903.
        double const delta = d != 0.0 ? 0.5 * (before - after) / d : 0.0;
        double const peak = at - 0.25 * (before - after) * delta;
        return {static_cast<float>(rate / (static_cast<double>(lag) + delta)),
                static_cast<float>(std::clamp(peak, 0.0, 1.0))};
    }
    return {0.0f, static_cast<float>(std::clamp(highest, 0.0, 1.0))};
}

}  // namespace kv
