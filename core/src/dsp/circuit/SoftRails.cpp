#include "kv/dsp/circuit/SoftRails.h"

#include <algorithm>
#include <cmath>

#include "kv/dsp/circuit/Softplus.h"

namespace kv::dsp::circuit {

double softRails(double x, double low, double high, double knee) noexcept {
    if (low > high) return (low + high) / 2.0;
    if (std::isnan(x)) x = (low + high) / 2.0;
    double y = std::clamp(x, low, high);
    if (!(knee > 0.0)) return y;
    // More than 37 knees from both rails neither rounding reaches it (both terms are 0):
    // where the stages spend most of their time, no division and no look-up.
    double const reach = 37.0 * knee;
    if (x - low > reach && high - x > reach) return x;
    double const perKnee = 1.0 / knee;
    y = y - knee * softplusOfNegative(-std::abs(x - high) * perKnee) +
        knee * softplusOfNegative(-std::abs(x - low) * perKnee);
    return std::clamp(y, low, high);
}

}  // namespace kv::dsp::circuit
