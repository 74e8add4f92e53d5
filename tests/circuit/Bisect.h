#pragma once

// Reference solutions for the circuit tests: plain bisection on a monotone equation,
// slow but independent of the Newton solvers under test.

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

}  // namespace kv::test
