#pragma once

#include <cmath>

namespace kv::modules {

/// An input sample as a module takes it in: NaN and infinite samples count as silence, so
/// that one bad sample from upstream neither reaches the output nor sits for good in a
/// delay line or a filter's state. Audio thread.
inline float finiteOrZero(float x) noexcept {
    return std::isfinite(x) ? x : 0.0f;
}

}  // namespace kv::modules
