#include "kv/dsp/circuit/Softplus.h"

#include <algorithm>
#include <array>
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

/// The same over −37 … 0 as cubic Hermite segments 1/16 wide, from its values and slopes
/// (the slope is the logistic function): its users run per oversampled sample, where an
/// exponential and a logarithm cost more than the rest of their stage.
class SoftplusTable {
public:
    static constexpr double lowest = -37.0;
    static constexpr double perUnit = 16.0;
    static constexpr int segments = 37 * 16;

    SoftplusTable() noexcept {
        for (int k = 0; k <= segments; ++k) {
            double const z = lowest + k / perUnit;
            values[static_cast<std::size_t>(k)] = exactSoftplusOfNegative(z);
            // Slopes per segment width, so that t runs 0 … 1 within a segment.
            slopes[static_cast<std::size_t>(k)] = 1.0 / (1.0 + std::exp(-z)) / perUnit;
        }
    }

    double operator()(double z) const noexcept {
        if (!(z >= lowest)) return 0.0;
        double const position = (std::min(z, 0.0) - lowest) * perUnit;
        int const k = std::min(static_cast<int>(position), segments - 1);
        double const t = position - k;
        auto const i = static_cast<std::size_t>(k);
        double const y0 = values[i], y1 = values[i + 1], m0 = slopes[i], m1 = slopes[i + 1];
        double const d = y1 - y0;
        return y0 + t * (m0 + t * ((3.0 * d - 2.0 * m0 - m1) + t * (m0 + m1 - 2.0 * d)));
    }

private:
    std::array<double, segments + 1> values{};
    std::array<double, segments + 1> slopes{};
};

SoftplusTable const softplusTable;

}  // namespace

double softplusOfNegative(double z) noexcept {
    return softplusTable(z);
}

}  // namespace kv::dsp::circuit
