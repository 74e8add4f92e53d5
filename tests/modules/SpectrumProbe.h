#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

#include "ModuleRunner.h"

namespace kv::test {

/// The amplitude of one frequency in samples [from, to) of a signal (a single DFT bin).
inline double amplitudeAt(Signal const& x, double hz, double rate, std::uint64_t from, std::uint64_t to) {
    double re = 0.0, im = 0.0;
    for (std::uint64_t t = from; t < to; ++t) {
        double const phase = 2.0 * std::numbers::pi * hz * static_cast<double>(t) / rate;
        re += x[t] * std::cos(phase);
        im += x[t] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(to - from);
}

}  // namespace kv::test
