#pragma once

#include <cstdint>

namespace kv {

/// The speed trainer's working ramp: a value that moves `step` toward `target` every
/// `every` counted bars (or backing loop passes), and at the target either holds or,
/// climbing, drops back `back` steps and climbs again. A plain value owned by the
/// trainer; the audio thread alone counts on it (the trainer per bar, the backing
/// player per loop pass).
struct SpeedLadder {
    double start = 80.0;
    double target = 120.0;
    double step = 5.0;       ///< at or above 0; 0 jumps straight to the target
    std::int32_t every = 4;  ///< at least 1
    bool climb = false;
    std::int32_t back = 2;   ///< 1..16
    double current = 80.0;   ///< the ramp's present value
    std::int32_t count = 0;  ///< bars or passes counted since the last step
    std::int32_t steps = 0;  ///< steps taken since the ramp (re)started

    /// Whether the ramp still moves: below or above its target, or climbing.
    bool isMoving() const noexcept { return current != target || climb; }
    /// The value after `current`: toward the target without passing it; at the target
    /// (climbing) back by `back` steps, not past `start`.
    double nextValue() const noexcept;
    /// Counts one bar or pass while the ramp moves; every `every`-th takes a step.
    /// Gives whether it took one.
    bool countOne() noexcept;
};

}  // namespace kv
