#pragma once

#include "kv/dsp/circuit/NegativeRangeKnots.h"

namespace kv::dsp::circuit {

namespace detail {

/// ln(1 + e^z) and its slope (the logistic function) as Hermite knots. Filled once at
/// start-up.
struct SoftplusKnots : NegativeRangeKnots {
    SoftplusKnots() noexcept;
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
    if (!(z >= detail::NegativeRangeKnots::lowest)) return 0.0;
    return detail::softplusKnots.at(z);
}

}  // namespace kv::dsp::circuit
