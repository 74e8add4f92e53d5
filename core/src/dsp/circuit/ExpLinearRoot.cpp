#include "kv/dsp/circuit/ExpLinearRoot.h"

#include <cmath>

namespace kv::dsp::circuit {
namespace {

/// e^r(t) by Newton on w + e^w = t from a start within a fraction of the answer.
double exactExpOfRoot(double t) noexcept {
    double w = t < 1.0 ? t - std::log1p(std::exp(t)) : t - std::log(t);
    for (int i = 0; i < 100; ++i) {
        double const e = std::exp(w);
        double const step = (w + e - t) / (1.0 + e);
        w -= step;
        if (std::abs(step) <= 1e-16 * (1.0 + std::abs(w))) break;
    }
    return std::exp(w);
}

}  // namespace

detail::ExpLinearRootSegments::ExpLinearRootSegments() noexcept {
    // Hermite knots of e = e^r: its slope in t is e/(1 + e), per segment width.
    double e0 = exactExpOfRoot(lowest);
    double m0 = e0 / (1.0 + e0) / perUnit;
    for (int k = 0; k < segments; ++k) {
        double const e1 = exactExpOfRoot(lowest + (k + 1) / perUnit);
        double const m1 = e1 / (1.0 + e1) / perUnit;
        double const d = e1 - e0;
        cubics[static_cast<std::size_t>(k)] = {e0, m0, 3.0 * d - 2.0 * m0 - m1, m0 + m1 - 2.0 * d};
        e0 = e1;
        m0 = m1;
    }
}

detail::ExpLinearRootSegments const detail::expLinearRootSegments;

}  // namespace kv::dsp::circuit
