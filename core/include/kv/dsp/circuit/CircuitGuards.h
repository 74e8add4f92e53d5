#pragma once

#include <cmath>

#include "kv/dsp/circuit/Junction.h"

namespace kv::dsp::circuit::detail {

/// The circuits' input guard: ±1e6 and NaN as 0, so that no input can push the solvers
/// into overflow.
inline double limitInput(double x) noexcept {
    constexpr double limit = 1e6;
    if (std::isnan(x)) return 0.0;
    return x > limit ? limit : (x < -limit ? -limit : x);
}

/// Recursive states below this are set to exact zero, so that a decayed tail never runs
/// on denormal arithmetic (the audio thread's denormal guard is the second line).
inline double flushed(double v) noexcept {
    return (v < 1e-30 && v > -1e-30) ? 0.0 : v;
}

/// States handed from one run of samples to the next below this are set to exact zero:
/// far below anything a float output can hold, so that where the runs fall never shows,
/// and far enough above the denormals that a tail takes many samples to reach them.
inline double settled(double v) noexcept {
    return (v < 1e-200 && v > -1e-200) ? 0.0 : v;
}

/// Memory of a negative-side solve seen from the positive side, and back.
inline JunctionMemory mirrored(JunctionMemory const& m) noexcept {
    return {-m.voltage, -m.current, m.conductance};
}

}  // namespace kv::dsp::circuit::detail
