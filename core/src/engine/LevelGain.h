#pragma once

#include <algorithm>

#include "kv/dsp/Decibels.h"

namespace kv::detail {

/// A track, input or master level in dB as a linear gain: clamped to -144..60 dB, and
/// silence at or below -100 dB, where the engine's levels stop. Computed in double, as
/// the session stores levels. Any thread.
inline float levelGain(double db) noexcept {
    return static_cast<float>(dsp::dbToGain(std::clamp(db, -144.0, 60.0), -100.0));
}

}  // namespace kv::detail
