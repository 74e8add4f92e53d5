#include "kv/dsp/MinimumPhase.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "kv/dsp/Fft.h"

namespace kv::dsp {

namespace {
/// Keeps the logarithm finite: zero, NaN and infinite magnitudes all become the floor.
constexpr float magnitudeFloor = 1e-10f;
}  // namespace

std::vector<float> minimumPhaseFromMagnitude(std::span<float const> magnitudes, std::uint64_t length) {
    std::vector<float> result(length, 0.0f);
    std::uint64_t const bins = magnitudes.size();
    if (length == 0 || bins < 3) return result;
    std::uint64_t const n = 2 * bins - 2;
    Fft fft;
    fft.prepare(n);
    if (fft.size() != n) return result;

    std::vector<float> re(bins), im(bins, 0.0f), signal(n);
    for (std::uint64_t k = 0; k < bins; ++k) {
        float const m = magnitudes[k];
        re[k] = std::log(std::isfinite(m) ? std::max(m, magnitudeFloor) : magnitudeFloor);
    }
    // The real cepstrum. Folding its anti-causal half onto the causal half makes the
    // spectrum's phase the minimum phase that belongs to its log magnitude.
    fft.inverse(re, im, signal);
    for (std::uint64_t i = 1; i < n / 2; ++i) {
        signal[i] *= 2.0f;
        signal[n - i] = 0.0f;
    }
    fft.forward(signal, re, im);
    for (std::uint64_t k = 0; k < bins; ++k) {
        float const gain = std::exp(re[k]);
        float const phase = im[k];
        re[k] = gain * std::cos(phase);
        im[k] = gain * std::sin(phase);
    }
    fft.inverse(re, im, signal);

    std::uint64_t const kept = std::min(n, length);
    std::copy_n(signal.begin(), kept, result.begin());
    // A raised-cosine fade over the last eighth ends the response in a zero, so cutting it
    // short never leaves a step.
    std::uint64_t const fade = std::max<std::uint64_t>(1, kept / 8);
    for (std::uint64_t j = 1; j <= fade; ++j) {
        double const factor =
            0.5 * (1.0 + std::cos(std::numbers::pi * static_cast<double>(j) / static_cast<double>(fade)));
        float& sample = result[kept - fade + j - 1];
        sample = static_cast<float>(sample * factor);
    }
    return result;
}

std::vector<float> minimumPhase(std::span<float const> response, std::uint64_t length) {
    if (length == 0) return {};
    constexpr std::uint64_t largest = std::uint64_t{1} << 60;
    std::uint64_t const wanted = std::min(std::max<std::uint64_t>(length, response.size()), largest);
    std::uint64_t const n = std::bit_ceil(std::max<std::uint64_t>(4 * wanted, 64));
    Fft fft;
    fft.prepare(n);
    std::vector<float> signal(n, 0.0f), re(n / 2 + 1), im(n / 2 + 1);
    std::copy_n(response.begin(), std::min<std::uint64_t>(n, response.size()), signal.begin());
    fft.forward(signal, re, im);
    for (std::uint64_t k = 0; k <= n / 2; ++k) re[k] = std::hypot(re[k], im[k]);
    return minimumPhaseFromMagnitude(re, length);
}

}  // namespace kv::dsp
