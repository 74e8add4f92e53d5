#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace kv::dsp::circuit {

/// softRails for rails and a knee fixed when it is built: one cubic Hermite segment per
/// look-up, between knots a quarter knee apart that hold the curve's exact value and slope
/// (within about 1.3e-6 knees of softRails), and the plain rail beyond 37 knees outside
/// either one, where softRails is the rail itself. A stage whose output always sits
/// within a few knees of its rails pays for two softplus look-ups on every sample
/// otherwise. build allocates (control thread); the look-up is pure and allocation-free.
class RailsCurve {
public:
    /// low < high, knee > 0.
    void build(double low, double high, double knee);

    /// softRails(x, low, high, knee) for the built rails; NaN gives their midpoint.
    [[nodiscard]] double operator()(double x) const noexcept {
        if (std::isnan(x)) return (low + high) / 2.0;
        double const position = (x - start) * perStep;
        if (!(position >= 0.0)) return low;
        if (!(position < segments)) return high;
        auto const k = static_cast<std::size_t>(position);
        double const f = position - static_cast<double>(k);
        Segment const& c = cubics[k];
        return (c.c0 + f * c.c1) + (f * f) * (c.c2 + f * c.c3);
    }

private:
    /// One segment's cubic in f (0 … 1 across it), summed two halves side by side.
    struct Segment {
        double c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    };
    double low = 0, high = 0, start = 0, perStep = 1;
    double segments = 0;
    std::vector<Segment> cubics;
};

}  // namespace kv::dsp::circuit
