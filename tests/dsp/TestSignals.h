#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "Measures.h"
#include "Signals.h"

namespace kv::test {

/// How far a filter stays off after one NaN or infinite input sample: a copy of `filter`
/// takes `bad`, sixteen zeros and then a sine, and the result is the largest difference
/// between its output for the sine and that of an untouched copy (infinity for any
/// non-finite output). 0 means the bad sample left no trace. `step(filter, x)` runs one
/// sample.
template <typename Filter, typename Step>
double differenceAfterBadSample(Filter const& filter, float bad, Step&& step) {
    Filter hit = filter, clean = filter;
    step(hit, bad);
    for (int i = 0; i < 16; ++i) step(hit, 0.0f);
    double worst = 0.0;
    for (int t = 0; t < 256; ++t) {
        float const x = static_cast<float>(std::sin(0.05 * t));
        double const difference = std::abs(double(step(hit, x)) - double(step(clean, x)));
        worst = std::isfinite(difference) ? std::max(worst, difference) : INFINITY;
    }
    return worst;
}

}  // namespace kv::test
