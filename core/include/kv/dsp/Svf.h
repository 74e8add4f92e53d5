#pragma once

#include <cmath>
#include <cstdint>

namespace kv::dsp {

/// The responses `designSvf` makes, codes 0 to 5.
enum class SvfShape {
    lowPass,
    highPass,
    bandPass,  ///< 0 dB peak gain
    notch,
    allPass,
    bell,
};

/// A trapezoidal (topology-preserving) state-variable filter's coefficients: the output is
/// m0·x + m1·bp + m2·lp, where bp and lp are the band-pass and low-pass outputs of the two
/// integrators. The default is the pass-through set.
struct SvfCoefficients {
    double g = 1.0;   ///< prewarped integrator gain, tan(π·f / rate)
    double k = 1.0;   ///< damping, 1/Q
    double m0 = 1.0;  ///< input in the output mix
    double m1 = 0.0;  ///< band-pass in the output mix
    double m2 = 0.0;  ///< low-pass in the output mix

    friend bool operator==(SvfCoefficients const&, SvfCoefficients const&) = default;
};

/// Coefficients for a shape. Pure; any thread. The same input rules as `designBiquad`: an
/// invalid rate (not finite, or not above 0) gives the pass-through set; the frequency is
/// clamped to [min(2, 0.49·rate), 0.49·rate] (NaN takes the lower bound); Q to 0.01 … 1e6
/// (NaN counts as 0.01, so k is at most 100); gainDb, used by `bell` only, to −120 … 120 dB
/// (NaN: flat).
SvfCoefficients designSvf(SvfShape shape, double rate, double frequency, double q, double gainDb) noexcept;

/// The linear magnitude of the analogue prototype at the prewarped frequency, which equals
/// the digital filter's response at `frequency` (Hz). Not guarded: a zero rate or g gives
/// a non-finite result.
double magnitudeAt(SvfCoefficients const& c, double rate, double frequency) noexcept;

/// A trapezoidal state-variable filter whose coefficients can glide to new ones without
/// clicks. Plain data like `Biquad`; a new filter passes audio through. Belongs to one
/// owner; runs on the owner's audio thread and allocates nothing. New coefficients never
/// clear the state; `reset` does.
struct Svf {
    // Audio thread.

    /// current = target = c with no glide; recomputes a1, a2, a3 at once.
    void setCoefficients(SvfCoefficients const& c) noexcept {
        current = target = c;
        remaining = 0;
        updateDerived();
    }
    /// Moves every coefficient linearly to c over `samples` samples; the last one lands
    /// exactly on c. 0 samples sets c at once.
    void glideCoefficients(SvfCoefficients const& c, std::uint64_t samples) noexcept;

    /// One sample through the filter.
    float process(float input) noexcept {
        if (remaining > 0) {
            if (--remaining == 0) {
                current = target;
            } else {
                current.g += step.g;
                current.k += step.k;
                current.m0 += step.m0;
                current.m1 += step.m1;
                current.m2 += step.m2;
            }
            updateDerived();
        }
        double const x = input;
        double const d = x - ic2eq;
        double const bp = a1 * ic1eq + a2 * d;
        double const lp = ic2eq + a2 * ic1eq + a3 * d;
        ic1eq = 2.0 * bp - ic1eq;
        ic2eq = 2.0 * lp - ic2eq;
        // Decaying tails would otherwise reach subnormal numbers; a NaN state is cleared too.
        if (!(std::abs(ic1eq) + std::abs(ic2eq) >= 1e-30)) ic1eq = ic2eq = 0.0;
        return static_cast<float>(current.m0 * x + current.m1 * bp + current.m2 * lp);
    }
    /// Clears the integrator states (the coefficients stay).
    void reset() noexcept { ic1eq = ic2eq = 0.0; }

    SvfCoefficients current;
    SvfCoefficients target;
    SvfCoefficients step{0.0, 0.0, 0.0, 0.0, 0.0};
    std::uint64_t remaining = 0;
    /// Derived from the current g and k; cached, and recomputed only while gliding.
    double a1 = 1.0 / 3.0, a2 = 1.0 / 3.0, a3 = 1.0 / 3.0;
    double ic1eq = 0.0, ic2eq = 0.0;

private:
    void updateDerived() noexcept {
        a1 = 1.0 / (1.0 + current.g * (current.g + current.k));
        a2 = current.g * a1;
        a3 = current.g * a2;
    }
};

}  // namespace kv::dsp
