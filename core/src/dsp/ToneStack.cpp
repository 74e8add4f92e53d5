/*
 * Models a passive tone control as a third-order filter. prototype turns part values and knob
 * positions into an analogue transfer function; designToneStack maps that to digital coefficients
 * by the bilinear transform, while toneStackMagnitude evaluates it directly. magnitudeAt reads the
 * digital result, so the two magnitudes differ by the transform's frequency warping.
 */
#include "kv/dsp/ToneStack.h"

#include "kv/dsp/circuit/AudioTaper.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace kv::dsp {
namespace {

/// H(s) = (β1·s + β2·s² + β3·s³) / (1 + α1·s + α2·s² + α3·s³): the network has no
/// constant numerator term, so it always blocks DC.
struct Prototype {
    double beta1, beta2, beta3, alpha1, alpha2, alpha3;
};

double clampKnob(double x) noexcept {
    // std::clamp would hand a NaN straight through, so it becomes 0 first.
    return std::clamp(std::isnan(x) ? 0.0 : x, 0.0, 1.0);
}

Prototype prototype(ToneStackParts const& p, ToneStackKnobs knobs) noexcept {
    double const r1 = p.treblePot, r2 = p.bassPot, r3 = p.middlePot, r4 = p.slopeResistor;
    double const c1 = p.trebleCap, c2 = p.bassCap, c3 = p.middleCap;
    double const t = clampKnob(knobs.treble);
    // Rm is the middle pot's ground-side part; the bass pot never shorts out completely.
    double const rm = circuit::audioTaper(knobs.middle) * r3;
    // When rm reaches r3, this floor alone keeps rx above 0; at 0 both cubic coefficients would
    // vanish.
    double const rb = std::max(1e-4, circuit::audioTaper(knobs.bass)) * r2;
    double const rx = (r3 - rm) + rb;
    double const rt = rm + rx;
    double const u = c1 * c2;
    double const v = (c1 + c2) * c3 * rm * rx;
    double const w = r1 * c1 * c3 * rm;
    // Treble enters the three numerator terms only, so it moves the zeros and leaves the poles
    // alone; at t = 1 the cubic terms are equal and the gain tends to 1 at high frequencies.
    return {
        (c1 + c2) * rt + t * c1 * r1 + c3 * rm,
        (c2 + c3) * c1 * r4 * rt + r1 * u * rt + t * c1 * (c2 + c3) * r1 * r4 + v + w,
        (t * r1 * r4 + (r1 + r4) * rm) * (u * c3 * rx),
        c3 * (r4 + rm) + c1 * (r1 + rt) + c2 * (r4 + rt),
        rx * r4 * c2 * c3 + (r1 + rt) * c1 * c3 * r4 + u * r4 * rt + r1 * u * (r4 + rt) + w + v,
        (r1 * r4 + (r1 + r4) * rm) * (u * c3 * rx),
    };
}

}  // namespace

ToneStackCoefficients designToneStack(ToneStackParts const& parts, ToneStackKnobs knobs,
                                      double rate) noexcept {
    Prototype const p = prototype(parts, knobs);
    // s becomes c · (1 − z⁻¹) / (1 + z⁻¹), and numerator and denominator are multiplied by (1 +
    // z⁻¹)³; s³ thus gives the factors 1, −3, 3, −1 seen on n3 and d3.
    double const c = 2.0 * rate;
    double const n1 = p.beta1 * c, n2 = p.beta2 * c * c, n3 = p.beta3 * c * c * c;
    double const d1 = p.alpha1 * c, d2 = p.alpha2 * c * c, d3 = p.alpha3 * c * c * c;
    double const a0 = 1.0 + d1 + d2 + d3;
    return {
        (n1 + n2 + n3) / a0,       (n1 - n2 - 3.0 * n3) / a0,       (-n1 - n2 + 3.0 * n3) / a0,
        (-n1 + n2 - n3) / a0,      (3.0 + d1 - d2 - 3.0 * d3) / a0, (3.0 - d1 - d2 + 3.0 * d3) / a0,
        (1.0 - d1 + d2 - d3) / a0,
    };
}

double toneStackMagnitude(ToneStackParts const& parts, ToneStackKnobs knobs, double frequencyHz) noexcept {
    Prototype const p = prototype(parts, knobs);
    double const w = 2.0 * std::numbers::pi * frequencyHz;
    double const w2 = w * w;
    double const numerator = std::hypot(-p.beta2 * w2, (p.beta1 - p.beta3 * w2) * w);
    double const denominator = std::hypot(1.0 - p.alpha2 * w2, (p.alpha1 - p.alpha3 * w2) * w);
    return numerator / denominator;
}

double magnitudeAt(ToneStackCoefficients const& k, double frequencyHz, double rate) noexcept {
    // At a rate of 48 kHz, 10 kHz here matches the analogue curve at 48000/π · tan(π · 10/48),
    // about 11.7 kHz.
    std::complex<double> const z1 = std::polar(1.0, -2.0 * std::numbers::pi * frequencyHz / rate);
    std::complex<double> const numerator = ((k.b3 * z1 + k.b2) * z1 + k.b1) * z1 + k.b0;
    std::complex<double> const denominator = ((k.a3 * z1 + k.a2) * z1 + k.a1) * z1 + 1.0;
    return std::abs(numerator) / std::abs(denominator);
}

}  // namespace kv::dsp
