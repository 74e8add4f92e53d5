#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace kv::rt {

/// The monotonic clock that times audio callbacks and modules, in nanoseconds.
/// Any thread; never blocks or allocates.
inline std::int64_t nowNanoseconds() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// The CPU time this process has used, every thread of it, in seconds: what a piece of
/// work costs, whatever else the machine is busy with. Any thread; never blocks or
/// allocates.
inline double processCpuSeconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace kv::rt
