/*
 * Converts note numbers to frequencies (note 69 gives a4) and frequency ratios to cents, and
 * supplies a smooth 0-to-1 fade curve.
 */
#include "kv/dsp/NoteFrequency.h"

#include <cmath>
#include <numbers>

namespace kv::dsp {

double noteFrequency(double note, double a4) noexcept {
    return a4 * std::exp2((note - 69.0) / 12.0);
}

double centsBetween(double a, double b) noexcept {
    if (!(a > 0.0) || !(b > 0.0)) return 0.0;
    return 1200.0 * std::log2(a / b);
}

double raisedCosine(double g) noexcept {
    return 0.5 - 0.5 * std::cos(std::numbers::pi * g);
}

}  // namespace kv::dsp
