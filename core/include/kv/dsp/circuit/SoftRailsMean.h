#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "kv/dsp/circuit/SoftRails.h"

namespace kv::dsp::circuit {

namespace detail {

/// P(z) = ∫ ln(1 + e^t) dt from −∞ to z at −37 … 0 in steps of 1/16, with its slope (the
/// softplus, per segment width): the knots of the Hermite segments of softplusIntegral.
/// Filled once at start-up.
struct SoftplusIntegralKnots {
    static constexpr double lowest = -37.0;
    static constexpr double perUnit = 16.0;
    static constexpr int segments = 37 * 16;

    SoftplusIntegralKnots() noexcept;

    std::array<double, segments + 1> values{};
    std::array<double, segments + 1> slopes{};
};

extern SoftplusIntegralKnots const softplusIntegralKnots;

/// ∫ ln(1 + e^t) dt from −∞ to z for z ≤ 0 (positive z count as 0); 0 below −37.
[[nodiscard]] inline double softplusIntegral(double z) noexcept {
    using Knots = SoftplusIntegralKnots;
    if (!(z >= Knots::lowest)) return 0.0;
    double const position = (std::min(z, 0.0) - Knots::lowest) * Knots::perUnit;
    int const k = std::min(static_cast<int>(position), Knots::segments - 1);
    double const t = position - k;
    auto const i = static_cast<std::size_t>(k);
    auto const& knots = softplusIntegralKnots;
    double const y0 = knots.values[i], y1 = knots.values[i + 1];
    double const m0 = knots.slopes[i], m1 = knots.slopes[i + 1];
    double const d = y1 - y0;
    return y0 + t * (m0 + t * ((3.0 * d - 2.0 * m0 - m1) + t * (m0 + m1 - 2.0 * d)));
}

/// The antiderivative of one rail's rounding, ln(1 + e^−|v|), in v: odd about v = 0 up to
/// the constant P(0), so that both sides meet with matching slope.
[[nodiscard]] inline double roundingIntegral(double v) noexcept {
    return v < 0.0 ? softplusIntegral(v) : 2.0 * softplusIntegral(0.0) - softplusIntegral(-v);
}

/// An antiderivative of softRails(x, low, high, knee) (low < high, knee > 0) in x.
[[nodiscard]] inline double softRailsIntegral(double x, double low, double high, double knee) noexcept {
    double clamped;
    if (x < low)
        clamped = low * x;
    else if (x <= high)
        clamped = 0.5 * (x * x + low * low);
    else
        clamped = high * x + 0.5 * (low * low - high * high);
    double const perKnee = 1.0 / knee;
    return clamped +
           knee * knee * (roundingIntegral((x - low) * perKnee) - roundingIntegral((x - high) * perKnee));
}

}  // namespace detail

/// The mean of softRails(x, low, high, knee) as x moves in a straight line from `from` to
/// `to`: the curve's antiderivative anti-aliased (first order), its difference quotient.
/// Far from both rails the curve is x itself and the mean the midpoint; for a step too
/// short for the quotient to keep its precision, the curve at the midpoint. The same
/// conventions as softRails otherwise (NaN, crossed rails, knee ≤ 0). Pure; any thread.
[[nodiscard]] inline double softRailsMean(double from, double to, double low, double high,
                                          double knee) noexcept {
    double const mid = 0.5 * (from + to);
    double const reach = 37.0 * knee;
    double const lowest = std::min(from, to), highest = std::max(from, to);
    if (lowest - low > reach && high - highest > reach && knee > 0.0) return mid;
    double const step = to - from;
    if (!(std::abs(step) > 1e-6 * knee) || !(low < high) || !(knee > 0.0))
        return softRails(mid, low, high, knee);
    double const mean =
        (detail::softRailsIntegral(to, low, high, knee) - detail::softRailsIntegral(from, low, high, knee)) /
        step;
    return std::clamp(mean, low, high);
}

}  // namespace kv::dsp::circuit
