/*
 * Derives one-pole coefficients from a cutoff by the tangent-warped bilinear transform; an invalid
 * rate leaves the previous ones in place.
 */
#include "kv/dsp/DcBlocker.h"

#include <numbers>

#include "FilterLimits.h"

namespace kv::dsp {

void DcBlocker::prepare(double rate, double cutoffHz) noexcept {
    if (!detail::isValidRate(rate)) return;
    double const g = std::tan(std::numbers::pi * detail::clampFrequency(cutoffHz, rate, 0.1) / rate);
    pole = (1.0 - g) / (1.0 + g);
    gain = (1.0 + pole) / 2.0;
}

}  // namespace kv::dsp
