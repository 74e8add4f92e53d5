/*
 * Weights an exponentially fitted step, from 0.5 (trapezoidal) at x ≤ 0 or NaN towards 1 (backward
 * Euler) for large x.
 */
#include "kv/dsp/circuit/StepWeight.h"

#include "kv/dsp/circuit/FastExp.h"

namespace kv::dsp::circuit {

double stepWeight(double x) noexcept {
    if (!(x > 0.0)) return 0.5;
    // Near 0 the closed form subtracts two huge, nearly equal terms, hence the series.
    if (x < 1.0) {
        double const x2 = x * x;
        return 0.5 + x / 12.0 - x * x2 / 720.0 + x * x2 * x2 / 30240.0 - x * x2 * x2 * x2 / 1209600.0;
    }
    if (x <= 40.0) return 1.0 / (1.0 - fastExp(-x)) - 1.0 / x;
    return 1.0 - 1.0 / x;
}

}  // namespace kv::dsp::circuit
