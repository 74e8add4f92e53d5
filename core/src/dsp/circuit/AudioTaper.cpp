/*
 * Maps a control position to an exponential fraction from 0 to 1: 0.5 gives 9/99, about 0.09.
 */
#include "kv/dsp/circuit/AudioTaper.h"

#include <cmath>

namespace kv::dsp::circuit {

double audioTaper(double position) noexcept {
    if (!(position > 0.0)) return 0.0;
    if (position >= 1.0) return 1.0;
    return (std::pow(10.0, 2.0 * position) - 1.0) / 99.0;
}

}  // namespace kv::dsp::circuit
