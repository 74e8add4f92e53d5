#pragma once

// Reference solutions for the circuit tests: plain bisection on a monotone equation,
// slow but independent of the Newton solvers under test.

#include "kv/dsp/TriodeModel.h"

#include <functional>

namespace kv::test {

/// The root of an increasing function f between low and high (f(low) ≤ 0 ≤ f(high)).
inline double bisect(std::function<double(double)> const& f, double low, double high) {
    for (int i = 0; i < 400 && low < high; ++i) {
        double const mid = 0.5 * (low + high);
        if (mid <= low || mid >= high) break;
        (f(mid) > 0.0 ? high : low) = mid;
    }
    return 0.5 * (low + high);
}

/// The plate voltage where supply − load·Ip(Vp) = Vp on the standard preamp line (a
/// 12AX7, 300 V through 100 kΩ), found directly from the tube.
inline double plateOnLoadLine(double vgk) {
    constexpr double supply = 300.0, load = 100e3;
    double low = 0.0, high = supply;
    for (int i = 0; i < 200; ++i) {
        double const mid = 0.5 * (low + high);
        (supply - mid - load * kv::dsp::twelveAX7.plateCurrent(mid, vgk) > 0 ? low : high) = mid;
    }
    return 0.5 * (low + high);
}

}  // namespace kv::test
