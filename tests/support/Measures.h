#pragma once

// Measures of rendered signals: level (rms, peak, decibels), the amplitude of one tone,
// the gain of a per-sample process for a sine, and checks for samples that are not
// finite. A measured range [from, to) that runs past the signal fails the test: a window
// silently cut short would measure something other than what the test says.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "Signals.h"

namespace kv::test {

/// Stands for "to the end of the signal" in a measured range.
inline constexpr std::uint64_t toEnd = std::numeric_limits<std::uint64_t>::max();

/// `to` made concrete for a signal of `size` frames; false (and a test failure) when the
/// range does not lie inside the signal.
inline bool measuredRange(std::uint64_t size, std::uint64_t from, std::uint64_t& to) {
    if (to == toEnd) to = size;
    if (from <= to && to <= size) return true;
    ADD_FAILURE() << "measured range [" << from << ", " << to << ") is outside a signal of " << size
                  << " frames";
    return false;
}

inline double toDb(double gain) {
    return 20.0 * std::log10(gain);
}

inline double fromDb(double db) {
    return std::pow(10.0, db / 20.0);
}

/// The mean of the squared samples [from, to); 0 for an empty range.
inline double meanSquare(std::vector<float> const& x, std::uint64_t from = 0, std::uint64_t to = toEnd) {
    if (!measuredRange(x.size(), from, to)) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    for (std::uint64_t t = from; t < to; ++t) sum += static_cast<double>(x[t]) * x[t];
    return to > from ? sum / static_cast<double>(to - from) : 0.0;
}

/// The root mean square of samples [from, to).
inline double rms(std::vector<float> const& x, std::uint64_t from = 0, std::uint64_t to = toEnd) {
    return std::sqrt(meanSquare(x, from, to));
}

/// The mean-square level of samples [from, to) in dB (silence reads −300 dB, not −inf).
inline double levelDb(std::vector<float> const& x, std::uint64_t from = 0, std::uint64_t to = toEnd) {
    return 10.0 * std::log10(meanSquare(x, from, to) + 1e-30);
}

/// The mean-square level of the difference of two signals over [from, to), in dB.
inline double differenceDb(std::vector<float> const& a, std::vector<float> const& b, std::uint64_t from,
                           std::uint64_t to) {
    if (!measuredRange(std::min(a.size(), b.size()), from, to)) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    for (std::uint64_t t = from; t < to; ++t) sum += (double(a[t]) - b[t]) * (double(a[t]) - b[t]);
    return 10.0 * std::log10(sum / static_cast<double>(to - from) + 1e-30);
}

/// The peak amplitude of a steady sine from the rms of samples [from, to).
inline double sineAmplitude(std::vector<float> const& y, std::uint64_t from, std::uint64_t to = toEnd) {
    return std::sqrt(2.0 * meanSquare(y, from, to));
}

/// The largest magnitude among samples [from, to).
inline float peak(std::vector<float> const& x, std::uint64_t from = 0, std::uint64_t to = toEnd) {
    if (!measuredRange(x.size(), from, to)) return std::numeric_limits<float>::quiet_NaN();
    float best = 0.0f;
    for (std::uint64_t t = from; t < to; ++t) best = std::max(best, std::abs(x[t]));
    return best;
}

/// The largest magnitude on any channel.
inline float peak(Channels const& channels) {
    float best = 0.0f;
    for (auto const& channel : channels) best = std::max(best, peak(channel));
    return best;
}

/// The index of the loudest sample of a channel (the first of equals).
inline std::uint64_t loudestFrame(std::vector<float> const& x) {
    std::uint64_t at = 0;
    for (std::uint64_t t = 1; t < x.size(); ++t)
        if (std::abs(x[t]) > std::abs(x[at])) at = t;
    return at;
}

/// The first sample that is NaN or infinite, as "channel c frame i is v", or empty.
inline std::string firstNonFinite(Channels const& channels) {
    for (std::size_t c = 0; c < channels.size(); ++c)
        for (std::size_t t = 0; t < channels[c].size(); ++t)
            if (!std::isfinite(channels[c][t]))
                return "channel " + std::to_string(c) + " frame " + std::to_string(t) + " is " +
                       std::to_string(channels[c][t]);
    return {};
}

inline bool allFinite(Channels const& channels) {
    return firstNonFinite(channels).empty();
}

/// The amplitude of the component at `hz` in samples [from, to) (one bin of a plain
/// discrete Fourier transform, phase measured from frame 0).
inline double toneAmplitude(std::vector<float> const& x, double hz, double rate, std::uint64_t from,
                            std::uint64_t to = toEnd) {
    if (!measuredRange(x.size(), from, to) || to == from) return std::numeric_limits<double>::quiet_NaN();
    double re = 0.0, im = 0.0;
    for (std::uint64_t t = from; t < to; ++t) {
        double const phase = 2.0 * std::numbers::pi * hz * static_cast<double>(t) / rate;
        re += x[t] * std::cos(phase);
        im += x[t] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(to - from);
}

/// The complex amplitude of the component at `hz` in x, by a Hann-weighted projection
/// (leakage from DC and from components a few bins away stays small).
inline std::complex<double> toneAt(std::vector<double> const& x, double hz, double rate) {
    double const n = static_cast<double>(x.size());
    std::complex<double> sum = 0;
    double weights = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        double const w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(i) + 0.5) / n);
        double const phase = -2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        sum += w * x[i] * std::polar(1.0, phase);
        weights += w;
    }
    return 2.0 * sum / weights;
}

/// The gain of a per-sample process (double in, double out) for amplitude·sin at `hz`:
/// it runs for settleSeconds, then the output tone over measureSeconds is compared with
/// the input's. Complex: its phase is the output's relative to the input sine.
template <typename Process>
std::complex<double> sineGain(Process&& process, double hz, double rate, double amplitude,
                              double settleSeconds = 0.2, double measureSeconds = 0.2) {
    auto const settle = static_cast<std::size_t>(settleSeconds * rate);
    auto const measure = static_cast<std::size_t>(measureSeconds * rate);
    std::vector<double> in, out;
    in.reserve(measure);
    out.reserve(measure);
    for (std::size_t i = 0; i < settle + measure; ++i) {
        double const x = amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate);
        double const y = process(x);
        if (i >= settle) {
            in.push_back(x);
            out.push_back(y);
        }
    }
    return toneAt(out, hz, rate) / toneAt(in, hz, rate);
}

/// The steady gain of a per-sample process (float in, float out) for a unit sine at `hz`:
/// one second of it goes through, and the rms of the second half, times √2, is the
/// output amplitude.
template <typename Process>
double steadySineGain(Process&& process, double hz, double rate) {
    auto const frames = static_cast<std::uint64_t>(rate);
    double sum = 0.0;
    for (std::uint64_t t = 0; t < frames; ++t) {
        double const phase = 2.0 * std::numbers::pi * hz * static_cast<double>(t) / rate;
        double const y = process(static_cast<float>(std::sin(phase)));
        if (t >= frames / 2) sum += y * y;
    }
    return std::sqrt(2.0 * sum / static_cast<double>(frames - frames / 2));
}

}  // namespace kv::test
