#pragma once

#include <chrono>
#include <cstdint>

namespace kv::rt {

/// The monotonic clock that times audio callbacks and modules, in nanoseconds.
/// Any thread; never blocks or allocates.
inline std::int64_t nowNanoseconds() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace kv::rt
