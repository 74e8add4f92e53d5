#pragma once

#include <cmath>
#include <cstdint>
#include <span>

namespace kv::dsp {

/// The responses `designBiquad` makes (audio-EQ cookbook shapes), codes 0 to 7.
enum class BiquadShape {
    lowPass,    ///< second-order low-pass
    highPass,   ///< second-order high-pass
    bandPass,   ///< band-pass with 0 dB peak gain
    notch,      ///< notch
    allPass,    ///< second-order all-pass
    peak,       ///< peaking (bell) boost or cut
    lowShelf,   ///< low shelf
    highShelf,  ///< high shelf
};

/// H(z) = (b0 + b1·z⁻¹ + b2·z⁻²) / (1 + a1·z⁻¹ + a2·z⁻²). The default is the identity set.
struct BiquadCoefficients {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0;
    double a1 = 0.0, a2 = 0.0;

    friend bool operator==(BiquadCoefficients const&, BiquadCoefficients const&) = default;
};

/// Cookbook coefficients (bilinear transform with prewarping). Pure; any thread.
/// - rate (Hz): must be finite and above 0, else the identity set comes back;
/// - frequency (Hz): clamped to [min(2, 0.49·rate), 0.49·rate]; NaN takes the lower bound;
/// - q: clamped to 0.01 … 1e6; NaN counts as 0.01. The shelves use it the same way;
/// - gainDb: used by `peak` and the shelves only; A = 10^(gainDb/40) with gainDb at most
///   120 and at least −120; NaN gives A = 1 (flat).
BiquadCoefficients designBiquad(BiquadShape shape, double rate, double frequency, double q,
                                double gainDb) noexcept;

/// The linear magnitude of the response at `frequency` (Hz). Not clamped or guarded: a zero
/// rate gives a non-finite result.
double magnitudeAt(BiquadCoefficients const& c, double rate, double frequency) noexcept;

/// A second-order section in transposed direct form II with double-precision state, whose
/// coefficients can glide to new ones over a number of samples so that parameter moves do
/// not click. Plain data: owners that glide on their own schedule may set `target`, `step`
/// and `remaining` themselves. A new section passes audio through unchanged.
///
/// Belongs to one owner; everything here runs on the owner's audio thread and allocates
/// nothing. New coefficients never clear the state; `reset` does.
struct Biquad {
    // Audio thread.

    /// current = target = c, no glide. Owners use this for the first coefficients after a
    /// reset and whenever their glide length is 0.
    void setCoefficients(BiquadCoefficients const& c) noexcept {
        current = target = c;
        remaining = 0;
    }
    /// Moves every coefficient linearly to c over `samples` samples; the last one lands
    /// exactly on c. 0 samples sets c at once.
    void glideCoefficients(BiquadCoefficients const& c, std::uint64_t samples) noexcept;

    /// Filters the samples in place, one after the other.
    void process(std::span<float> samples) noexcept {
        for (float& x : samples) x = processSample(x);
    }
    /// One sample: the glide advances first, then y = b0·x + s1 in double.
    [[gnu::always_inline]] float processSample(float input) noexcept {
        if (remaining > 0) {
            if (--remaining == 0) {
                current = target;
            } else {
                current.b0 += step.b0;
                current.b1 += step.b1;
                current.b2 += step.b2;
                current.a1 += step.a1;
                current.a2 += step.a2;
            }
        }
        double const x = input;
        double const y = current.b0 * x + s1;
        s1 = current.b1 * x - current.a1 * y + s2;
        s2 = current.b2 * x - current.a2 * y;
        // Decaying tails would otherwise reach subnormal numbers. Asked as "not at least", so
        // that a NaN state (left by a NaN or infinite input) is cleared as well instead of
        // silencing the filter until its owner resets it.
        if (!(std::abs(s1) + std::abs(s2) >= 1e-30)) s1 = s2 = 0.0;
        return static_cast<float>(y);
    }
    /// processSample for a filter that is not gliding (remaining is 0), in double from
    /// input to output and without the tail check: an owner running a stretch of samples
    /// this way calls settleTail after it.
    [[gnu::always_inline]] double processSteady(double x) noexcept {
        double const y = current.b0 * x + s1;
        s1 = current.b1 * x - current.a1 * y + s2;
        s2 = current.b2 * x - current.a2 * y;
        return y;
    }
    /// processSample's tail check on its own.
    void settleTail() noexcept {
        if (!(std::abs(s1) + std::abs(s2) >= 1e-30)) s1 = s2 = 0.0;
    }
    /// Clears the state (the coefficients stay).
    void reset() noexcept { s1 = s2 = 0.0; }

    BiquadCoefficients current;                        ///< in use
    BiquadCoefficients target;                         ///< where a glide ends
    BiquadCoefficients step{0.0, 0.0, 0.0, 0.0, 0.0};  ///< per-sample increment during a glide
    std::uint64_t remaining = 0;                       ///< samples left in the glide
    double s1 = 0.0, s2 = 0.0;
};

}  // namespace kv::dsp
