#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv::modules::drive {

/// The first-order filter of every pedal circuit: a trapezoidal one-pole whose low-pass
/// output is what the pedal's capacitor passes and whose high-pass output (input minus
/// low-pass) is what a coupling capacitor passes. Plain data owned by one circuit; every
/// member is constant-time, allocation-free and noexcept.
struct PedalOnePole {
    double coefficient = 0.0;  ///< g / (1 + g), g = tan(π·corner/rate)
    double state = 0.0;

    /// cornerHz below 0.001 (or NaN) counts as 0.001 and above 0.49 × rate as 0.49 × rate;
    /// a rate that is not above 0 counts as 48000. The state is kept, so a corner may move
    /// while audio runs.
    void setCorner(double cornerHz, double rate) noexcept {
        double const fs = rate > 0.0 ? rate : 48000.0;
        double const corner = std::min(cornerHz >= 0.001 ? cornerHz : 0.001, 0.49 * fs);
        double const g = std::tan(std::numbers::pi * corner / fs);
        coefficient = g / (1.0 + g);
    }

    double lowPass(double x) noexcept {
        double const v = (x - state) * coefficient;
        double const y = state + v;
        state = y + v;
        // A decayed tail is set to exact zero so that it never runs on denormals.
        if (state < 1e-30 && state > -1e-30) state = 0.0;
        return y;
    }
    double highPass(double x) noexcept { return x - lowPass(x); }
    void clear() noexcept { state = 0.0; }
};

}  // namespace kv::modules::drive
