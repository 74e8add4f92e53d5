#include "kv/dsp/circuit/RailsCurve.h"

#include <algorithm>

namespace kv::dsp::circuit {
namespace {

double softplusExact(double z) noexcept {
    return z > 0.0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z));
}
double logistic(double z) noexcept {
    return 1.0 / (1.0 + std::exp(-z));
}

}  // namespace

void RailsCurve::build(double lowRail, double highRail, double knee) {
    low = lowRail;
    high = highRail;
    // Beyond 37 knees the softplus terms are below 1e-16 of a knee: softRails is the rail.
    start = low - 37.0 * knee;
    double const step = knee / 4.0;
    perStep = 1.0 / step;
    auto const count = static_cast<std::size_t>(std::ceil((high + 37.0 * knee - start) * perStep));
    segments = static_cast<double>(count);
    struct Knot {
        double value = 0;
        double slope = 0;  // per segment width
    };
    std::vector<Knot> knots(count + 1);
    for (std::size_t i = 0; i <= count; ++i) {
        double const x = start + static_cast<double>(i) * step;
        // y = clamp(x) − k·softplus(−|x − high|/k) + k·softplus(−|x − low|/k), written per side
        // of each rail so that the slope is exact.
        double const above = (x - high) / knee, below = (low - x) / knee;
        double const clamped = std::clamp(x, low, high);
        double const value =
            clamped - knee * softplusExact(-std::abs(above)) + knee * softplusExact(-std::abs(below));
        double const inside = x > low && x < high ? 1.0 : 0.0;
        double const slope = inside - (above < 0.0 ? logistic(above) : -logistic(-above)) -
                             (below < 0.0 ? logistic(below) : -logistic(-below));
        knots[i] = {std::clamp(value, low, high), slope * step};
    }
    // Each segment's Hermite cubic gathered by powers once, so that a look-up reads four
    // terms instead of working them out from the knots.
    cubics.assign(count, {});
    for (std::size_t i = 0; i < count; ++i) {
        Knot const& a = knots[i];
        Knot const& b = knots[i + 1];
        double const d = b.value - a.value;
        cubics[i] = {a.value, a.slope, 3.0 * d - 2.0 * a.slope - b.slope, a.slope + b.slope - 2.0 * d};
    }
}

}  // namespace kv::dsp::circuit
