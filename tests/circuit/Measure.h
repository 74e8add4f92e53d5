#pragma once

// Measuring helpers shared by the circuit tests: tones in rendered signals, and the gain
// of a per-sample processor for a small sine.

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace kv::test {

/// Complex amplitude of the component at frequencyHz in x, by a Hann-weighted projection
/// (leakage from DC and from components a few bins away stays small).
inline std::complex<double> toneAt(std::vector<double> const& x, double frequencyHz, double rate) {
    double const n = static_cast<double>(x.size());
    std::complex<double> sum = 0;
    double weights = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        double const w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(i) + 0.5) / n);
        double const phase = -2.0 * std::numbers::pi * frequencyHz * static_cast<double>(i) / rate;
        sum += w * x[i] * std::polar(1.0, phase);
        weights += w;
    }
    return 2.0 * sum / weights;
}

/// Feeds amplitude·sin at frequencyHz through process (double → double) for settleSeconds,
/// then measures the output tone over measureSeconds; returns output over input as a
/// complex gain (its phase is relative to the input sine).
template <typename Process>
std::complex<double> sineGain(Process&& process, double frequencyHz, double rate, double amplitude,
                              double settleSeconds = 0.2, double measureSeconds = 0.2) {
    auto const settle = static_cast<std::size_t>(settleSeconds * rate);
    auto const measure = static_cast<std::size_t>(measureSeconds * rate);
    std::vector<double> in, out;
    in.reserve(measure);
    out.reserve(measure);
    for (std::size_t i = 0; i < settle + measure; ++i) {
        double const x =
            amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * static_cast<double>(i) / rate);
        double const y = process(x);
        if (i >= settle) {
            in.push_back(x);
            out.push_back(y);
        }
    }
    return toneAt(out, frequencyHz, rate) / toneAt(in, frequencyHz, rate);
}

inline double toDb(double linear) {
    return 20.0 * std::log10(linear);
}

}  // namespace kv::test
