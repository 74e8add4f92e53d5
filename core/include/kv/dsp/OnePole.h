#pragma once

#include <cmath>

namespace kv::dsp {

/// A trapezoidal one-pole low-pass in float; x − y of its output is the matching high-pass.
/// Plain data. Set the cutoff before use: a new filter's coefficient is 0, which holds the
/// output at the state (silence from a cleared filter). Belongs to one owner's audio thread;
/// allocates nothing.
struct OnePole {
    /// G = g/(1 + g), g = tan(π·cutoff/rate). The cutoff (Hz) is clamped to
    /// [min(1, 0.49·rate), 0.49·rate], NaN taking the lower bound; a rate that is not finite
    /// and above 0 changes nothing. The state is not touched.
    void setCutoff(double rate, double cutoffHz) noexcept;

    /// One sample; returns the low-pass output.
    float process(float x) noexcept {
        float const v = (x - state) * coefficient;
        float const y = v + state;
        state = y + v;
        // Tiny states become exact zeros, and so does a NaN one (after a NaN or infinite
        // input), which would otherwise stay for good.
        if (!(std::abs(state) >= 1e-15f)) state = 0.0f;
        return y;
    }
    void reset() noexcept { state = 0.0f; }

    float coefficient = 0.0f;  ///< G
    float state = 0.0f;        ///< the integrator
};

}  // namespace kv::dsp
