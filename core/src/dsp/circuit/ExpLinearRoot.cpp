#include "kv/dsp/circuit/ExpLinearRoot.h"

#include <cmath>

namespace kv::dsp::circuit {

detail::ExpLinearRootKnots::ExpLinearRootKnots() noexcept {
    for (int k = 0; k <= segments; ++k) {
        double const t = lowest + k / perUnit;
        // Newton on w + e^w = t from a start within a fraction of the answer.
        double w = t < 1.0 ? t - std::log1p(std::exp(t)) : t - std::log(t);
        for (int i = 0; i < 100; ++i) {
            double const e = std::exp(w);
            double const step = (w + e - t) / (1.0 + e);
            w -= step;
            if (std::abs(step) <= 1e-16 * (1.0 + std::abs(w))) break;
        }
        knots[static_cast<std::size_t>(k)] = {w, 1.0 / (1.0 + std::exp(w)) / perUnit};
    }
}

detail::ExpLinearRootKnots const detail::expLinearRootKnots;

}  // namespace kv::dsp::circuit
