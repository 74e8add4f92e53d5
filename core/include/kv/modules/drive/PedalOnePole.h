#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv::modules::drive {

/// The first-order filter of every pedal circuit: a trapezoidal one-pole whose low-pass
/// output is what the pedal's capacitor passes and whose high-pass output (input minus
/// low-pass) is what a coupling capacitor passes. Plain data owned by one circuit; every
/// member is constant-time, allocation-free and noexcept; its owner calls settle now and
/// then (the pedal host: once per sub-block).
struct PedalOnePole {
    double coefficient = 0.0;  ///< c = g / (1 + g), g = tan(π·corner/rate)
    double keep = 1.0;         ///< 1 − 2c: what is left of the state after one sample
    double state = 0.0;

    /// cornerHz below 0.001 (or NaN) counts as 0.001 and above 0.49 × rate as 0.49 × rate;
    /// a rate that is not above 0 counts as 48000. The state is kept, so a corner may move
    /// while audio runs.
    void setCorner(double cornerHz, double rate) noexcept {
        double const fs = rate > 0.0 ? rate : 48000.0;
        double const corner = std::min(cornerHz >= 0.001 ? cornerHz : 0.001, 0.49 * fs);
        double const g = std::tan(std::numbers::pi * corner / fs);
        coefficient = g / (1.0 + g);
        keep = 1.0 - 2.0 * coefficient;
    }

    double lowPass(double x) noexcept {
        // The output is s + c·(x − s) and the next state s + 2c·(x − s); written as
        // (1 − 2c)·s + 2c·x, the next sample waits for one multiply and one add.
        double const y = state + coefficient * (x - state);
        state = keep * state + 2.0 * coefficient * x;
        return y;
    }
    /// Sets a decayed tail to exact zero, so that it does not run on denormals: called once
    /// per sub-block rather than tested on every sample. The bound is far below anything a
    /// float output can hold, so that where the sub-blocks fall (which depends on the block
    /// size) never shows in the output; from it, a state takes well over a sub-block to
    /// decay into the denormals unless it drops to zero within a few samples anyway.
    void settle() noexcept {
        if (state < 1e-200 && state > -1e-200) state = 0.0;
    }
    double highPass(double x) noexcept { return x - lowPass(x); }
    void clear() noexcept { state = 0.0; }
};

}  // namespace kv::modules::drive
