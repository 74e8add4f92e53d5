#pragma once

// Test signals. Every maker that takes a tone takes frequency, sample rate, frames, then
// amplitude, in that order, so a call reads the same in every area's tests.

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string_view>
#include <vector>

namespace kv::test {

/// The rate most tests run at. A file that runs at it says `using kv::test::rate;`, which
/// files compiled in one batch may all say.
inline constexpr double rate = 48000.0;

/// One channel of audio.
using Samples = std::vector<float>;
/// Planar audio: one vector of frames per channel.
using Channels = std::vector<Samples>;

/// `frames` of a sine at `hz` and `amplitude`, starting at `phase` radians.
inline std::vector<float> sine(double hz, double rate, std::uint64_t frames, double amplitude = 1.0,
                               double phase = 0.0) {
    std::vector<float> x(frames);
    for (std::uint64_t t = 0; t < frames; ++t)
        x[t] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(t) / rate + phase));
    return x;
}

/// A unit impulse at frame 0 followed by silence.
inline std::vector<float> impulse(std::uint64_t frames) {
    std::vector<float> x(frames, 0.0f);
    if (frames > 0) x[0] = 1.0f;
    return x;
}

/// Reproducible uniform noise in −1 … 1 (a linear congruential generator: the same on
/// every standard library).
inline std::vector<float> noise(std::uint64_t frames, std::uint32_t seed = 1) {
    std::vector<float> x(frames);
    std::uint32_t state = seed;
    for (float& v : x) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return x;
}

/// Seeded Gaussian noise of the given rms.
inline std::vector<float> gaussianNoise(std::uint64_t frames, double rms, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> value(0.0f, static_cast<float>(rms));
    std::vector<float> x(frames);
    for (float& v : x) v = value(random);
    return x;
}

/// The same samples on `channels` channels.
inline Channels onChannels(std::vector<float> const& x, std::uint64_t channels = 2) {
    return Channels(channels, x);
}

/// The signals every module must survive.
enum class SignalKind { silence, sine, noise, spike, nonFinite };

inline std::string_view nameOf(SignalKind kind) {
    switch (kind) {
        case SignalKind::silence:
            return "silence";
        case SignalKind::sine:
            return "sine";
        case SignalKind::noise:
            return "white noise";
        case SignalKind::spike:
            return "1e6 spike";
        case SignalKind::nonFinite:
            return "NaN and infinity";
    }
    return "?";
}

/// `frames` samples of a survival signal at `rate`: a 0.5 sine at 220 Hz, seeded white
/// noise of peak 0.5, one sample of 1e6 among zeros, or the sine with NaN, +inf and −inf
/// spread through it.
inline std::vector<float> makeSignal(SignalKind kind, double rate, std::uint64_t frames) {
    std::vector<float> x(frames, 0.0f);
    switch (kind) {
        case SignalKind::silence:
            break;
        case SignalKind::sine:
        case SignalKind::nonFinite:
            x = sine(220.0, rate, frames, 0.5);
            if (kind == SignalKind::nonFinite) {
                float const odd[] = {std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity()};
                for (std::uint64_t t = 3, k = 0; t < frames; t += 97, ++k) x[t] = odd[k % 3];
            }
            break;
        case SignalKind::noise: {
            std::mt19937 random(1234);
            std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
            for (float& v : x) v = uniform(random);
            break;
        }
        case SignalKind::spike:
            if (frames > 0) x[frames / 4] = 1e6f;
            break;
    }
    return x;
}

}  // namespace kv::test
