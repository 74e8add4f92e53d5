#pragma once

#include <algorithm>
#include <cmath>

#include "kv/dsp/circuit/Softplus.h"

namespace kv::dsp::circuit {

/// A clamp between two supply rails whose corners are rounded over about `knee` volts, as
/// an amplifier's output runs softly into its supply. With low > high the result is their
/// midpoint; with knee ≤ 0 a plain clamp; with the rails far apart compared with the knee,
/// an input exactly at a rail comes out about knee·ln 2 inside it. The result never
/// leaves low … high. A NaN input gives the midpoint. Inline: the stages call it on every
/// oversampled sample, mostly far from both rails. Pure; any thread.
[[nodiscard]] inline double softRails(double x, double low, double high, double knee) noexcept {
    // More than 37 knees from both rails neither rounding reaches it (both terms are 0):
    // where the stages spend most of their time, no division and no look-up. A NaN fails
    // the test and is dealt with below.
    double const reach = 37.0 * knee;
    if (x - low > reach && high - x > reach && knee > 0.0) return x;
    if (low > high) return (low + high) / 2.0;
    if (std::isnan(x)) x = (low + high) / 2.0;
    double y = std::clamp(x, low, high);
    if (!(knee > 0.0)) return y;
    double const perKnee = 1.0 / knee;
    // Each rail rounds only within its reach; beyond it its term is 0 and not looked up
    // (a stage resting near one rail pays for that one alone).
    if (!(std::abs(x - high) > reach)) y -= knee * softplusOfNegative(-std::abs(x - high) * perKnee);
    if (!(std::abs(x - low) > reach)) y += knee * softplusOfNegative(-std::abs(x - low) * perKnee);
    return std::clamp(y, low, high);
}

}  // namespace kv::dsp::circuit
