/*
 * Derives the coefficients of a state-variable filter, evaluates their response and sets up ramps
 * between them. The shapes share one core, set by g and k, and differ in how m0, m1 and m2 mix its
 * input, band and low signals; designSvf and magnitudeAt rely on the same convention.
 */
#include "kv/dsp/Svf.h"

#include <complex>
#include <numbers>

#include "FilterLimits.h"

namespace kv::dsp {

SvfCoefficients designSvf(SvfShape shape, double rate, double frequency, double q, double gainDb) noexcept {
    if (!detail::isValidRate(rate)) return {};
    double const f = detail::clampFrequency(frequency, rate, 2.0);
    double const g = std::tan(std::numbers::pi * f / rate);
    double const k = 1.0 / detail::clampQ(q);
    switch (shape) {
        case SvfShape::lowPass:
            return {g, k, 0.0, 0.0, 1.0};
        case SvfShape::highPass:
            // With D = 1 − ω² + jkω as the denominator, the mix D − jkω − 1 leaves −ω²; the notch
            // keeps 1 − ω² in the same way.
            return {g, k, 1.0, -k, -1.0};
        case SvfShape::bandPass:
            return {g, k, 0.0, k, 0.0};
        case SvfShape::notch:
            return {g, k, 1.0, -k, 0.0};
        case SvfShape::allPass:
            return {g, k, 1.0, -2.0 * k, 0.0};
        case SvfShape::bell: {
            // Dividing the damping by A narrows the boost and widens the cut so that the
            // bell's shape stays symmetric in decibels.
            double const a = detail::gainFactor(gainDb);
            double const damping = k / a;
            // At the centre frequency the numerator is a · k and the denominator k / a, so the
            // gain there is a².
            return {g, damping, 1.0, (a * a - 1.0) * damping, 0.0};
        }
    }
    return {};
}

double magnitudeAt(SvfCoefficients const& c, double rate, double frequency) noexcept {
    double const omega = std::tan(std::numbers::pi * frequency / rate) / c.g;
    std::complex<double> const d(1.0 - omega * omega, c.k * omega);
    std::complex<double> const n = c.m0 * d + std::complex<double>(0.0, c.m1 * omega) + c.m2;
    return std::abs(n) / std::abs(d);
}

void Svf::glideCoefficients(SvfCoefficients const& c, std::uint64_t samples) noexcept {
    if (samples == 0) {
        setCoefficients(c);
        return;
    }
    double const n = static_cast<double>(samples);
    // The steps start from current, so a glide that interrupts another causes no jump.
    step = {(c.g - current.g) / n, (c.k - current.k) / n, (c.m0 - current.m0) / n, (c.m1 - current.m1) / n,
            (c.m2 - current.m2) / n};
    target = c;
    remaining = samples;
}

}  // namespace kv::dsp
