#pragma once

#include <cmath>

namespace kv::detail {

/// A level in dB as a linear gain, and silence at or below -100 dB, where the engine's
/// levels stop. Any thread.
inline float decibelGain(double db) noexcept {
    return db <= -100.0 ? 0.0f : static_cast<float>(std::pow(10.0, db / 20.0));
}

}  // namespace kv::detail
