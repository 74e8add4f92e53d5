/*
 * Derives a one-pole coefficient g / (1 + g) from the cutoff, limited below half the rate so the
 * tangent stays finite; unusable rates change nothing.
 */
#include "kv/dsp/OnePole.h"

#include <numbers>

#include "FilterLimits.h"

namespace kv::dsp {

void OnePole::setCutoff(double rate, double cutoffHz) noexcept {
    if (!detail::isValidRate(rate)) return;
    double const g = std::tan(std::numbers::pi * detail::clampFrequency(cutoffHz, rate, 1.0) / rate);
    coefficient = static_cast<float>(g / (1.0 + g));
}

}  // namespace kv::dsp
