#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

namespace kv::dsp {

/// sin and cos of 2π × a steadily advancing phase (in cycles), stepped by a rotation each
/// sample instead of two library calls, for the slow sines that move delay lines. Its
/// owner keeps the phase and hands it over after each step: every `exactEvery` steps,
/// counted across blocks so that any block size plays alike, the pair is taken afresh
/// from it, and the rotations' rounding never builds up beyond about 1e-13.
/// Plain data owned by one thread; every operation but `restart` and a changed
/// increment is a few multiplications.
struct SineRotor {
    static constexpr std::uint32_t exactEvery = 256;
    double sine = 0.0;
    double cosine = 1.0;
    double increment = 0.0;  ///< cycles per step
    double stepCos = 1.0;
    double stepSin = 0.0;
    std::uint32_t sinceExact = 0;

    /// A new increment restarts the rotation from `phase`; the same one changes nothing.
    void setIncrement(double cyclesPerStep, double phase) noexcept {
        if (cyclesPerStep == increment) return;
        increment = cyclesPerStep;
        stepCos = std::cos(2.0 * std::numbers::pi * increment);
        stepSin = std::sin(2.0 * std::numbers::pi * increment);
        restart(phase);
    }
    [[gnu::noinline]] void restart(double phase) noexcept {
        sine = std::sin(2.0 * std::numbers::pi * phase);
        cosine = std::cos(2.0 * std::numbers::pi * phase);
        sinceExact = 0;
    }
    /// One step on, to the owner's new `phase`.
    void advance(double phase) noexcept {
        if (++sinceExact == exactEvery) {
            restart(phase);
            return;
        }
        double const nextSine = sine * stepCos + cosine * stepSin;
        cosine = cosine * stepCos - sine * stepSin;
        sine = nextSine;
    }
};

}  // namespace kv::dsp
