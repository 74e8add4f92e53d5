#pragma once

// Test signals that more than one benchmark file plays. Made before timing starts, and
// the same on every machine, so that figures compare across runs.

#include <cmath>
#include <cstdint>
#include <numbers>

#include "kv/base/AudioBuffer.h"

namespace kv::bench {

/// The rate most benchmarks play at. A file that plays at it says
/// `using kv::bench::rate;`, which files compiled in one batch may all say.
inline constexpr double rate = 48000.0;

/// Noise at guitar level (peak 0.5), channel after channel, from a linear congruential
/// generator: cheap to make, and it keeps every stage of a module working.
inline AudioBuffer noise(std::uint64_t channels, std::uint64_t frames, std::uint32_t seed) {
    AudioBuffer x(channels, frames);
    for (std::uint64_t c = 0; c < channels; ++c)
        for (std::uint64_t i = 0; i < frames; ++i) {
            seed = seed * 1664525u + 1013904223u;
            x.channel(c)[i] = 0.5f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
        }
    return x;
}

/// One second of a decaying 110 Hz tone (peak 0.3), mono, at `rate` Hz: a neural
/// capture's activations see guitar-like values.
inline AudioBuffer decayingTone(double rate) {
    AudioBuffer x(1, static_cast<std::uint64_t>(rate));
    for (std::uint64_t i = 0; i < x.frameCount(); ++i) {
        double const t = static_cast<double>(i) / rate;
        x.channel(0)[i] =
            static_cast<float>(0.3 * std::exp(-2.0 * t) * std::sin(2.0 * std::numbers::pi * 110.0 * t));
    }
    return x;
}

/// A decaying two-note chord (110 Hz and 164.8 Hz) at guitar level (peak 0.5), mono, one
/// second at `rate` Hz: what a circuit model meets when a guitarist plays, its stages
/// mostly near their rest points; noise is the stress case beside it.
inline AudioBuffer guitarChord(double rate) {
    AudioBuffer x(1, static_cast<std::uint64_t>(rate));
    for (std::uint64_t i = 0; i < x.frameCount(); ++i) {
        double const t = static_cast<double>(i) / rate;
        x.channel(0)[i] = static_cast<float>(0.5 * std::exp(-2.0 * t) *
                                             (0.6 * std::sin(2.0 * std::numbers::pi * 110.0 * t) +
                                              0.4 * std::sin(2.0 * std::numbers::pi * 164.8 * t)));
    }
    return x;
}

/// Slow sines (peak 0.3), each channel a radian further on: distinct inputs for the
/// routing modules to mix and split.
inline AudioBuffer slowSines(std::uint64_t channels, std::uint64_t frames) {
    AudioBuffer x(channels, frames);
    for (std::uint64_t c = 0; c < channels; ++c)
        for (std::uint64_t i = 0; i < frames; ++i)
            x.channel(c)[i] = 0.3f * static_cast<float>(std::sin(0.01 * static_cast<double>(i) + c));
    return x;
}

}  // namespace kv::bench
