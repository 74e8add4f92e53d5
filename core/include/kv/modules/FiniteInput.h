#pragma once

#include <cmath>

namespace kv::modules {

/// An input sample as a module may use it: NaN and infinities read as silence, so that a
/// bad sample from upstream is never passed on, stored in a loop or fed back.
inline float finiteOrZero(float sample) noexcept {
    return std::isfinite(sample) ? sample : 0.0f;
}

}  // namespace kv::modules
