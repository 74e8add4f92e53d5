#pragma once

#include <cmath>

namespace kv {

/// `value` to a multiple of `step` (a power of ten, at most 1), halves away from zero.
/// Dividing by the step's inverse lands on the double nearest the decimal, so replies
/// print 0.3 rather than 0.30000000000000004.
inline double roundTo(double value, double step) noexcept {
    double const scale = std::round(1.0 / step);
    return std::round(value * scale) / scale;
}

}  // namespace kv
