#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

/// One finished level measurement, handed from its worker job to the main thread.
struct Levelled {
    std::string trackId;
    std::uint64_t ticket = 0;       ///< the ticket the job was posted with
    std::optional<float> loudness;  ///< dB; none when the rig could not be measured
};

/// Where level jobs leave their results. Shared by the engine and every job still
/// running, so a job that outlives the engine still has somewhere to put its result.
/// Worker threads append one result under the mutex; the main thread takes the whole
/// list under it. The mutex is held for nothing else.
struct LevelInbox {
    std::mutex mutex;
    std::vector<Levelled> results;
};

}  // namespace kv
