#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "Measures.h"
#include "ModuleRig.h"
#include "Signals.h"
#include "kv/modules/amp/TubeAmp.h"
#include "kv/modules/drive/CleanBoost.h"
#include "kv/modules/drive/Distortion.h"
#include "kv/modules/drive/Fuzz.h"
#include "kv/modules/drive/Overdrive.h"
#include "kv/modules/drive/TrebleBoost.h"

namespace {

using kv::test::Buffers;
using kv::test::ModuleRig;

constexpr double aliasRate = 48000.0;

/// How much of a steady sine's distortion folds back below the Nyquist frequency: the
/// power of every component that is not a harmonic (nor DC) against the fundamental's,
/// in dBc. At 48 kHz a 5 kHz sine repeats every 48 samples and a 9 kHz one every 16, so
/// after settling the output is averaged over whole periods and read bin by bin: every
/// harmonic and every alias lands exactly on a bin, with no window to smear them.
double aliasingDbc(std::vector<float> const& out, double frequencyHz) {
    auto const period = static_cast<std::uint64_t>(std::lround(aliasRate / std::gcd(48000, std::lround(frequencyHz))));
    std::uint64_t const settle = out.size() / 2;
    std::vector<double> mean(period, 0.0);
    std::uint64_t const periods = (out.size() - settle) / period;
    for (std::uint64_t p = 0; p < periods; ++p)
        for (std::uint64_t i = 0; i < period; ++i) mean[i] += out[settle + p * period + i];
    double const binHz = aliasRate / static_cast<double>(period);
    double fundamental = 0.0, aliases = 0.0;
    for (std::uint64_t k = 1; k <= period / 2; ++k) {
        std::complex<double> sum;
        for (std::uint64_t i = 0; i < period; ++i)
            sum += mean[i] * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * i) /
                                                 static_cast<double>(period));
        double const power = std::norm(sum);
        double const hz = binHz * static_cast<double>(k);
        double const harmonic = hz / frequencyHz;
        if (std::abs(hz - frequencyHz) < 1.0)
            fundamental = power;
        else if (std::abs(harmonic - std::round(harmonic)) > 1e-9)
            aliases += power;
    }
    return 10.0 * std::log10(std::max(aliases, 1e-30) / std::max(fundamental, 1e-30));
}

/// One second of a sine at −12 dBFS through module T set up by `setUp`, in 64-frame blocks.
template <typename T>
std::vector<float> sineThrough(std::function<void(ModuleRig<T>&)> const& setUp, double frequencyHz) {
    ModuleRig<T> rig(aliasRate, 512, 1, 1, Buffers::split);
    setUp(rig);
    rig.prepare();
    return rig.renderMono(kv::test::sine(frequencyHz, aliasRate, 48000, kv::test::fromDb(-12.0)), 64);
}

struct AliasCase {
    std::string module;
    double frequencyHz;
    double boundDbc;  ///< what the module measured before its speed-up, plus 6 dB
    std::function<std::vector<float>(double)> render;
};

template <typename T>
std::function<std::vector<float>(double)> at(char const* knob, float value, float voicing = -1.0f) {
    return [=](double hz) {
        return sineThrough<T>(
            [=](ModuleRig<T>& rig) {
                rig.set(knob, value);
                if (voicing >= 0.0f) rig.set("voicing", voicing);
            },
            hz);
    };
}

// Each circuit-modelled module at full gain: the harmonics of a 5 kHz and a 9 kHz sine
// that fold back into the audio band stay this far below the fundamental.
TEST(Aliasing, FullGainSinesFoldBackNoMoreThanTheTableAllows) {
    using namespace kv::modules;
    AliasCase const cases[] = {
        {"clean boost", 5000, -46.6, at<CleanBoost>("boost", 10)},
        {"clean boost", 9000, -39.4, at<CleanBoost>("boost", 10)},
        {"distortion", 5000, -55.5, at<Distortion>("drive", 10)},
        {"distortion", 9000, -36.6, at<Distortion>("drive", 10)},
        {"fuzz", 5000, -49.0, at<Fuzz>("fuzz", 10)},
        {"fuzz", 9000, -22.0, at<Fuzz>("fuzz", 10)},
        {"overdrive", 5000, -35.1, at<Overdrive>("drive", 10)},
        {"overdrive", 9000, -24.9, at<Overdrive>("drive", 10)},
        {"treble boost", 5000, -31.5, at<TrebleBoost>("boost", 10)},
        {"treble boost", 9000, -22.8, at<TrebleBoost>("boost", 10)},
        {"tube amp, Amber Crunch", 5000, -41.7, at<TubeAmp>("gain", 10, 1)},
        {"tube amp, Amber Crunch", 9000, -32.3, at<TubeAmp>("gain", 10, 1)},
        {"tube amp, Buzz Box", 5000, -43.1, at<TubeAmp>("gain", 10, 11)},
        {"tube amp, Buzz Box", 9000, -40.5, at<TubeAmp>("gain", 10, 11)},
    };
    for (AliasCase const& c : cases) {
        SCOPED_TRACE(c.module + ", " + std::to_string(c.frequencyHz) + " Hz");
        double const dbc = aliasingDbc(c.render(c.frequencyHz), c.frequencyHz);
        EXPECT_LE(dbc, c.boundDbc);
    }
}

}  // namespace
