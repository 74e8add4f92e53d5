#include "kv/dsp/circuit/Softplus.h"

#include <cmath>

namespace kv::dsp::circuit {
namespace {

/// ln(1 + e^z) for z ≤ 0 from the library functions; the series keeps precision where
/// e^z is tiny.
double exactSoftplusOfNegative(double z) noexcept {
    if (z < -37.0) return 0.0;
    double const u = std::exp(z);
    if (u < 1e-4) return u - u * u / 2.0 + u * u * u / 3.0 - u * u * u * u / 4.0;
    return std::log(1.0 + u);
}

}  // namespace

detail::SoftplusKnots::SoftplusKnots() noexcept {
    for (int k = 0; k <= segments; ++k) {
        double const z = lowest + k / perUnit;
        values[static_cast<std::size_t>(k)] = exactSoftplusOfNegative(z);
        // Slopes per segment width, so that t runs 0 … 1 within a segment.
        slopes[static_cast<std::size_t>(k)] = 1.0 / (1.0 + std::exp(-z)) / perUnit;
    }
}

detail::SoftplusKnots const detail::softplusKnots;

}  // namespace kv::dsp::circuit
