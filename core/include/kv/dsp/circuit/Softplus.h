#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

namespace kv::dsp::circuit {

namespace detail {

/// ln(1 + e^z) and its slope (the logistic function, per segment width) at −37 … 0 in
/// steps of 1/16: the knots of the Hermite segments below. Filled once at start-up.
struct SoftplusKnots {
    static constexpr double lowest = -37.0;
    static constexpr double perUnit = 16.0;
    static constexpr int segments = 37 * 16;

    SoftplusKnots() noexcept;

    std::array<double, segments + 1> values{};
    std::array<double, segments + 1> slopes{};
};

extern SoftplusKnots const softplusKnots;

}  // namespace detail

/// ln(1 + e^z) for z ≤ 0 (positive z count as 0), from cubic Hermite segments 1/16 wide
/// over −37 … 0 built from the function's values and slopes, and 0 below −37: within 5e-9
/// of the exact value, and its slope within 3e-7 of the logistic function, so difference
/// quotients of it (antiderivative anti-aliasing) stay accurate for any step. The
/// per-sample stages' replacement for an exponential and a logarithm; inline, since they
/// call it on every oversampled sample. Pure; any thread.
[[nodiscard]] inline double softplusOfNegative(double z) noexcept {
    using Knots = detail::SoftplusKnots;
    if (!(z >= Knots::lowest)) return 0.0;
    double const position = (std::min(z, 0.0) - Knots::lowest) * Knots::perUnit;
    int const k = std::min(static_cast<int>(position), Knots::segments - 1);
    double const t = position - k;
    auto const i = static_cast<std::size_t>(k);
    auto const& knots = detail::softplusKnots;
    double const y0 = knots.values[i], y1 = knots.values[i + 1];
    double const m0 = knots.slopes[i], m1 = knots.slopes[i + 1];
    double const d = y1 - y0;
    return y0 + t * (m0 + t * ((3.0 * d - 2.0 * m0 - m1) + t * (m0 + m1 - 2.0 * d)));
}

}  // namespace kv::dsp::circuit
