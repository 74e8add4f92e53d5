#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "kv/dsp/circuit/NegativeRangeKnots.h"
#include "kv/dsp/circuit/SoftRails.h"

namespace kv::dsp::circuit {

namespace detail {

/// P(z) = ∫ ln(1 + e^t) dt from −∞ to z, with its slope (the softplus), as Hermite knots:
/// those of softplusIntegral. Filled once at start-up.
struct SoftplusIntegralKnots : NegativeRangeKnots {
    SoftplusIntegralKnots() noexcept;
};

extern SoftplusIntegralKnots const softplusIntegralKnots;

/// ∫ ln(1 + e^t) dt from −∞ to z for z ≤ 0 (positive z count as 0); 0 below −37.
[[nodiscard]] inline double softplusIntegral(double z) noexcept {
    if (!(z >= NegativeRangeKnots::lowest)) return 0.0;
    return softplusIntegralKnots.at(z);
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
