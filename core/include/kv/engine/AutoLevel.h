#pragma once

#include <optional>

namespace kv {

/// The loudness auto-level aims a track's rig at, in dB.
inline constexpr float autoLevelTargetDb = -18.0f;
/// The largest correction auto-level applies either way, in dB.
inline constexpr float autoLevelLimitDb = 24.0f;

/// The "autoLevel" correction in dB for a rig measured at `loudnessDb`: the distance to
/// the target, limited to ±24 dB and rounded to 0.1 dB (halves away from zero). A rig
/// that could not be measured (none, or NaN) gets 0, so a failed measurement never
/// leaves an old correction standing. Any thread.
double autoLevelFor(std::optional<float> loudnessDb) noexcept;

}  // namespace kv
