#pragma once

// The input rules shared by the filter designs: which rates are usable and how frequency,
// Q and gain are limited.

#include <algorithm>
#include <cmath>

namespace kv::dsp::detail {

/// Finite and above 0 (subnormal positive rates count).
inline bool isValidRate(double rate) noexcept {
    return std::isfinite(rate) && rate > 0.0;
}

/// Clamped to [min(floor, 0.49·rate), 0.49·rate]; NaN takes the lower bound.
inline double clampFrequency(double frequency, double rate, double floorHz) noexcept {
    double const upper = 0.49 * rate;
    double const lower = std::min(floorHz, upper);
    if (std::isnan(frequency)) return lower;
    return std::clamp(frequency, lower, upper);
}

/// 0.01 … 1e6; NaN counts as 0.01.
inline double clampQ(double q) noexcept {
    if (std::isnan(q) || q < 0.01) return 0.01;
    return std::min(q, 1e6);
}

/// A = 10^(gainDb/40) with gainDb in −120 … 120; NaN gives 1.
inline double gainFactor(double gainDb) noexcept {
    if (std::isnan(gainDb)) return 1.0;
    return std::pow(10.0, std::clamp(gainDb, -120.0, 120.0) / 40.0);
}

}  // namespace kv::dsp::detail
