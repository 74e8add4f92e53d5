#pragma once

// One mono input-repair module prepared at a rate, rendered in blocks under the
// allocation guard, with its parameters set by id and its readings read back; plus the
// signals and measures the input-repair tests share.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "ModuleHarness.h"
#include "kv/module/ModuleInstanceOf.h"

namespace kv::test {

template <typename T>
struct MonoRig {
    explicit MonoRig(double rateHz = 48000.0, std::uint64_t maxBlock = 512)
        : rate(rateHz),
          spec{.sampleRate = rateHz, .maxBlockFrames = maxBlock, .inputChannels = 1, .outputChannels = 1} {
        instance.prepare(spec);
        runner.emplace(instance, spec);
    }
    void set(std::string_view id, float value) { instance.params().find(id)->setValue(value); }
    std::vector<float> render(std::vector<float> const& in, std::uint64_t block = 64) {
        return runner->render(in, block).channels.front();
    }
    std::vector<float> readings() const {
        std::vector<float> out(readingSize(T::info), -12345.0f);
        instance.read(out);
        return out;
    }
    T& module() { return instance.moduleObject(); }

    double rate;
    ProcessSpec spec;
    ModuleInstanceOf<T> instance;
    std::optional<ModuleRunner> runner;
};

inline std::vector<float> sineWave(double rate, std::size_t frames, double hz, double amplitude,
                                   double phase = 0.0) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase));
    return out;
}

/// Seeded Gaussian noise of the given RMS.
inline std::vector<float> gaussianNoise(std::size_t frames, double rms, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> value(0.0f, static_cast<float>(rms));
    std::vector<float> out(frames);
    for (float& v : out) v = value(random);
    return out;
}

inline double meanSquare(std::vector<float> const& x, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
    return sum / static_cast<double>(to - from);
}

inline double levelDb(std::vector<float> const& x, std::size_t from, std::size_t to) {
    return 10.0 * std::log10(meanSquare(x, from, to) + 1e-30);
}

/// Mean square of the difference of two signals over [from, to).
inline double differenceDb(std::vector<float> const& a, std::vector<float> const& b, std::size_t from,
                           std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return 10.0 * std::log10(sum / static_cast<double>(to - from) + 1e-30);
}

/// The amplitude of the component at `hz` over frames [from, to) of a signal at `rate`.
inline double toneAmplitude(std::vector<float> const& x, double hz, double rate, std::size_t from,
                            std::size_t to) {
    double re = 0.0;
    double im = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        double const phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        re += x[i] * std::cos(phase);
        im += x[i] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(to - from);
}

}  // namespace kv::test
