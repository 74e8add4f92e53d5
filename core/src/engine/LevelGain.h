#pragma once

#include <algorithm>

#include "DecibelGain.h"

namespace kv::detail {

/// A track, input or master level in dB as a linear gain: clamped to -144..60 dB, and
/// silence at or below -100 dB. Any thread.
inline float levelGain(double db) noexcept {
    return decibelGain(std::clamp(db, -144.0, 60.0));
}

}  // namespace kv::detail
