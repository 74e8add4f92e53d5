#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace kv::test {

/// The steady-state gain of a per-sample process for a sine: one second of a unit sine at
/// `frequencyHz` goes through `process` (float in, float out), and the rms of the second
/// half, times √2, is the output amplitude.
template <typename Process>
double sineGain(Process&& process, double rate, double frequencyHz) {
    auto const frames = static_cast<std::uint64_t>(rate);
    double sum = 0.0;
    for (std::uint64_t t = 0; t < frames; ++t) {
        double const phase = 2.0 * std::numbers::pi * frequencyHz * static_cast<double>(t) / rate;
        double const y = process(static_cast<float>(std::sin(phase)));
        if (t >= frames / 2) sum += y * y;
    }
    return std::sqrt(2.0 * sum / static_cast<double>(frames - frames / 2));
}

inline double toDb(double gain) {
    return 20.0 * std::log10(gain);
}

/// `frames` samples of a sine of the given amplitude, starting at phase 0.
inline std::vector<float> sine(std::uint64_t frames, double frequencyHz, double rate,
                               double amplitude = 1.0) {
    std::vector<float> x(frames);
    for (std::uint64_t t = 0; t < frames; ++t)
        x[t] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * static_cast<double>(t) / rate));
    return x;
}

/// How far a filter stays off after one NaN or infinite input sample: a copy of `filter`
/// takes `bad`, sixteen zeros and then a sine, and the result is the largest difference
/// between its output for the sine and that of an untouched copy (infinity for any
/// non-finite output). 0 means the bad sample left no trace. `step(filter, x)` runs one
/// sample.
template <typename Filter, typename Step>
double differenceAfterBadSample(Filter const& filter, float bad, Step&& step) {
    Filter hit = filter, clean = filter;
    step(hit, bad);
    for (int i = 0; i < 16; ++i) step(hit, 0.0f);
    double worst = 0.0;
    for (int t = 0; t < 256; ++t) {
        float const x = static_cast<float>(std::sin(0.05 * t));
        double const difference = std::abs(double(step(hit, x)) - double(step(clean, x)));
        worst = std::isfinite(difference) ? std::max(worst, difference) : INFINITY;
    }
    return worst;
}

}  // namespace kv::test
