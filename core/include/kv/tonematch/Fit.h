#pragma once

#include <array>

#include "kv/tonematch/Points.h"

namespace kv::tonematch {

/// The 28 band gains (dB, each a multiple of 0.1, within ±15 before rounding) whose
/// summed peaking responses come nearest `target` (dB at the 55 points) in the least
/// squares weighted by `weights`, with a light penalty on uneven neighbouring gains.
/// Gauss-Newton on a semitone grid, at most 16 steps. Pure; any thread.
std::array<float, bandCount> fit(std::array<float, pointCount> const& target,
                                 std::array<float, pointCount> const& weights);

/// The summed response in dB at `hz` of the bands whose gain is not 0 (NaN counts as not
/// 0), each band the cookbook peak designed and read at 48 kHz whatever the audio's rate.
double responseDb(std::array<float, bandCount> const& gains, double hz);

}  // namespace kv::tonematch
