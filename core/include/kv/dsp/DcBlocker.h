#pragma once

#include <cmath>

namespace kv::dsp {

/// A first-order DC-removing high-pass (bilinear), computed in double from float input.
/// Plain data; a new blocker passes audio through unchanged until `prepare`. Belongs to one
/// owner's audio thread; allocates nothing. The owner clears the memory on reset.
struct DcBlocker {
    /// R = (1 − g)/(1 + g) with g = tan(π·cutoff/rate), gain = (1 + R)/2. The cutoff (Hz) is
    /// clamped to [min(0.1, 0.49·rate), 0.49·rate], NaN taking the lower bound; a rate that is
    /// not finite and above 0 changes nothing. The memory is not touched.
    void prepare(double rate, double cutoffHz) noexcept;

    float process(float input) noexcept {
        double const x = input;
        double const y = gain * (x - previousInput) + pole * previousOutput;
        previousInput = x;
        // Tiny outputs become exact zeros, and so does a NaN one, which would otherwise
        // stay in the memory for good.
        previousOutput = std::abs(y) >= 1e-30 ? y : 0.0;
        return static_cast<float>(y);
    }
    void reset() noexcept { previousInput = previousOutput = 0.0; }

    double pole = 1.0;  ///< R
    double gain = 1.0;  ///< (1 + R)/2
    double previousInput = 0.0;
    double previousOutput = 0.0;
};

}  // namespace kv::dsp
