#include "kv/dsp/circuit/SoftRailsMean.h"

#include <cmath>

namespace kv::dsp::circuit {
namespace {

double exactSoftplusAt(double z) noexcept {
    return std::log1p(std::exp(z));
}

}  // namespace

detail::SoftplusIntegralKnots::SoftplusIntegralKnots() noexcept {
    // Below −37 the integral is e^z to double precision; each segment then adds its own
    // integral by five-point Gauss-Legendre, exact far beyond double precision for a
    // curve this smooth over 1/16.
    constexpr double nodes[5] = {-0.9061798459386640, -0.5384693101056831, 0.0, 0.5384693101056831,
                                 0.9061798459386640};
    constexpr double weights[5] = {0.2369268850561891, 0.4786286704993665, 0.5688888888888889,
                                   0.4786286704993665, 0.2369268850561891};
    double sum = std::exp(lowest);
    double const width = 1.0 / perUnit;
    for (int k = 0; k <= segments; ++k) {
        double const z = lowest + k * width;
        if (k > 0) {
            double const centre = z - width / 2.0;
            double part = 0.0;
            for (int j = 0; j < 5; ++j) part += weights[j] * exactSoftplusAt(centre + nodes[j] * width / 2.0);
            sum += part * width / 2.0;
        }
        values[static_cast<std::size_t>(k)] = sum;
        slopes[static_cast<std::size_t>(k)] = exactSoftplusAt(z) / perUnit;
    }
}

detail::SoftplusIntegralKnots const detail::softplusIntegralKnots;

}  // namespace kv::dsp::circuit
