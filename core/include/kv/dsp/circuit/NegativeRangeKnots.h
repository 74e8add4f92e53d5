#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

namespace kv::dsp::circuit::detail {

/// A smooth curve's values and slopes (per segment width) at −37 … 0 in steps of 1/16: the
/// knots of the cubic Hermite segments that `at` reads. Each curve's own type fills them
/// once at start-up.
struct NegativeRangeKnots {
    static constexpr double lowest = -37.0;
    static constexpr double perUnit = 16.0;
    static constexpr int segments = 37 * 16;

    std::array<double, segments + 1> values{};
    std::array<double, segments + 1> slopes{};

    /// The curve at z from lowest to 0 (larger z count as 0; the caller deals with z below
    /// lowest and NaN).
    [[nodiscard]] double at(double z) const noexcept {
        double const position = (std::min(z, 0.0) - lowest) * perUnit;
        int const k = std::min(static_cast<int>(position), segments - 1);
        double const t = position - k;
        auto const i = static_cast<std::size_t>(k);
        double const y0 = values[i], y1 = values[i + 1];
        double const m0 = slopes[i], m1 = slopes[i + 1];
        double const d = y1 - y0;
        return y0 + t * (m0 + t * ((3.0 * d - 2.0 * m0 - m1) + t * (m0 + m1 - 2.0 * d)));
    }
};

}  // namespace kv::dsp::circuit::detail
