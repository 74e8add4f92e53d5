#pragma once

#include "kv/engine/GraphRuntime.h"

namespace kv::detail {

/// Puts a ramp at `value` with nothing left to glide. Main thread with audio stopped,
/// or the audio thread's own reset.
inline void snap(GraphRuntime::Ramp& ramp, float value) noexcept {
    ramp.value = value;
    ramp.target = value;
    ramp.remaining = 0;
}

}  // namespace kv::detail
