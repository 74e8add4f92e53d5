#include "kv/dsp/TruePeakDetector.h"

#include <algorithm>
#include <cmath>
#include <numbers>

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

float TruePeakDetector::process(std::span<float const> samples) noexcept {
    float peak = 0.0f;
    for (float const x : samples) {
        history[writeIndex] = x;
        history[writeIndex + taps] = x;
        writeIndex = (writeIndex + 1) % taps;
        // history[writeIndex .. writeIndex + 11] is the window, oldest first.
        float const* newest = history.data() + writeIndex + taps - 1;
        for (std::uint64_t k = 0; k < phases; ++k) {
            double y = 0.0;
            for (std::uint64_t i = 0; i < taps; ++i)
                y += coefficients[k][i] * static_cast<double>(newest[-static_cast<std::ptrdiff_t>(i)]);
            peak = std::max(peak, static_cast<float>(std::fabs(y)));
        }
    }
    return peak;
}

}  // namespace kv::dsp
