#include "kv/dsp/circuit/SoftRails.h"

#include <algorithm>
#include <cmath>

namespace kv::dsp::circuit {
namespace {

/// ln(1 + e^z) for z ≤ 0; the series keeps precision where e^z is tiny.
double softplusOfNegative(double z) noexcept {
    if (z < -37.0) return 0.0;
    double const u = std::exp(z);
    if (u < 1e-4) return u - u * u / 2.0 + u * u * u / 3.0 - u * u * u * u / 4.0;
    return std::log(1.0 + u);
}

}  // namespace

double softRails(double x, double low, double high, double knee) noexcept {
    if (low > high) return (low + high) / 2.0;
    if (std::isnan(x)) x = (low + high) / 2.0;
    double y = std::clamp(x, low, high);
    if (!(knee > 0.0)) return y;
    y = y - knee * softplusOfNegative(-std::abs(x - high) / knee) +
        knee * softplusOfNegative(-std::abs(x - low) / knee);
    return std::clamp(y, low, high);
}

}  // namespace kv::dsp::circuit
