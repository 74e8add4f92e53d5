#pragma once

#include <cmath>
#include <numbers>

namespace kv::dsp {

/// The frequency of a MIDI note (69 is A4) with A4 at `a4` Hz, equal temperament. The
/// note may be fractional: cents are added as note + cents / 100.
double noteFrequency(double note, double a4) noexcept;

/// How far `a` lies above `b`, in cents; 0 when either is 0 or below.
double centsBetween(double a, double b) noexcept;

/// The raised-cosine shape 0.5 − 0.5 cos(π g) of a linear fade g in 0..1.
double raisedCosine(double g) noexcept;

/// The soft tone of the drone and the note player, (sin θ + 0.3 sin 2θ + 0.15 sin 3θ) / 1.15
/// at θ = 2π·phase (phase in cycles), from one sine and one cosine.
inline double referenceTone(double phase) noexcept {
    double const theta = 2.0 * std::numbers::pi * phase;
    double const s = std::sin(theta);
    double const c = std::cos(theta);
    // sin 3θ = 3 sin θ − 4 sin³ θ and 0.3 sin 2θ = 0.6 sin θ cos θ; 1 / 1.15 as a constant.
    return ((3.0 * s - 4.0 * s * s * s) * 0.15 + s + 0.6 * s * c) * 0.8695652173913044;
}

}  // namespace kv::dsp
