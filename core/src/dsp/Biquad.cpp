/*
 * Designs second-order filters, measures their gain at a frequency, and starts a gradual change
 * from one set of coefficients to another. designBiquad divides every set by a0, so the five
 * values it returns imply a leading 1 in the denominator. magnitudeAt puts that 1 back, and
 * glideCoefficients moves the same five values in equal steps.
 */
#include "kv/dsp/Biquad.h"

#include <complex>
#include <numbers>

#include "FilterLimits.h"

namespace kv::dsp {

BiquadCoefficients designBiquad(BiquadShape shape, double rate, double frequency, double q,
                                double gainDb) noexcept {
    // Tested before the division by rate below; a bad rate yields default coefficients.
    if (!detail::isValidRate(rate)) return {};
    double const f = detail::clampFrequency(frequency, rate, 2.0);
    double const w = 2.0 * std::numbers::pi * f / rate;
    double const c = std::cos(w), s = std::sin(w);
    double const alpha = s / (2.0 * detail::clampQ(q));
    // The peak and shelf formulas use a in both numerator and denominator, so their full gain is a
    // × a: with a = 2, the peak's centre is raised 4 times.
    double const a = detail::gainFactor(gainDb);
    double const beta = 2.0 * std::sqrt(a) * alpha;

    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a0 = 1.0, a1 = 0.0, a2 = 0.0;
    switch (shape) {
        case BiquadShape::lowPass:
            b0 = (1.0 - c) / 2.0, b1 = 1.0 - c, b2 = (1.0 - c) / 2.0;
            a0 = 1.0 + alpha, a1 = -2.0 * c, a2 = 1.0 - alpha;
            break;
        case BiquadShape::highPass:
            b0 = (1.0 + c) / 2.0, b1 = -(1.0 + c), b2 = (1.0 + c) / 2.0;
            a0 = 1.0 + alpha, a1 = -2.0 * c, a2 = 1.0 - alpha;
            break;
        case BiquadShape::bandPass:
            b0 = alpha, b1 = 0.0, b2 = -alpha;
            a0 = 1.0 + alpha, a1 = -2.0 * c, a2 = 1.0 - alpha;
            break;
        case BiquadShape::notch:
            b0 = 1.0, b1 = -2.0 * c, b2 = 1.0;
            a0 = 1.0 + alpha, a1 = -2.0 * c, a2 = 1.0 - alpha;
            break;
        case BiquadShape::allPass:
            b0 = 1.0 - alpha, b1 = -2.0 * c, b2 = 1.0 + alpha;
            a0 = 1.0 + alpha, a1 = -2.0 * c, a2 = 1.0 - alpha;
            break;
        case BiquadShape::peak:
            b0 = 1.0 + alpha * a, b1 = -2.0 * c, b2 = 1.0 - alpha * a;
            a0 = 1.0 + alpha / a, a1 = -2.0 * c, a2 = 1.0 - alpha / a;
            break;
        case BiquadShape::lowShelf:
            b0 = a * ((a + 1.0) - (a - 1.0) * c + beta);
            b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * c);
            b2 = a * ((a + 1.0) - (a - 1.0) * c - beta);
            a0 = (a + 1.0) + (a - 1.0) * c + beta;
            a1 = -2.0 * ((a - 1.0) + (a + 1.0) * c);
            a2 = (a + 1.0) + (a - 1.0) * c - beta;
            break;
        case BiquadShape::highShelf:
            b0 = a * ((a + 1.0) + (a - 1.0) * c + beta);
            b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * c);
            b2 = a * ((a + 1.0) + (a - 1.0) * c - beta);
            a0 = (a + 1.0) - (a - 1.0) * c + beta;
            a1 = 2.0 * ((a - 1.0) - (a + 1.0) * c);
            a2 = (a + 1.0) - (a - 1.0) * c - beta;
            break;
        default:
            return {};
    }
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

double magnitudeAt(BiquadCoefficients const& c, double rate, double frequency) noexcept {
    // z1 is a delay of one sample at this frequency. At frequency 0 it is 1, and the result is |b0
    // + b1 + b2| / |1 + a1 + a2|.
    std::complex<double> const z1 = std::polar(1.0, -2.0 * std::numbers::pi * frequency / rate);
    std::complex<double> const numerator = c.b0 + z1 * (c.b1 + z1 * c.b2);
    std::complex<double> const denominator = 1.0 + z1 * (c.a1 + z1 * c.a2);
    return std::abs(numerator) / std::abs(denominator);
}

void Biquad::glideCoefficients(BiquadCoefficients const& c, std::uint64_t samples) noexcept {
    // Handled apart because the steps below divide by the sample count.
    if (samples == 0) {
        setCoefficients(c);
        return;
    }
    double const n = static_cast<double>(samples);
    // Steps start from the current values, so a new glide may begin before an earlier one has
    // ended. Taking b0 from 1.0 to 0.5 over 100 samples gives -0.005 per sample.
    step = {(c.b0 - current.b0) / n, (c.b1 - current.b1) / n, (c.b2 - current.b2) / n,
            (c.a1 - current.a1) / n, (c.a2 - current.a2) / n};
    target = c;
    remaining = samples;
}

}  // namespace kv::dsp
