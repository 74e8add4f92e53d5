#pragma once

#include <atomic>

#include "kv/module/ModuleInfo.h"

namespace kv::modules::dynamics {

/// The "reduction" reading of the compressor and the limiter: the deepest gain reduction
/// since the page last read it, in dB (0 or less).
inline constexpr ReadingSpec reductionReading{.id = "reduction",
                                              .name = "Gain Reduction",
                                              .kind = ReadingKind::level,
                                              .unit = ParamUnit::decibels,
                                              .min = -24.0f,
                                              .max = 0.0f,
                                              .count = 1};

/// The deepest gain reduction since the last reading: the audio thread lowers it once per
/// block, the reader takes it and clears it in one exchange, so a reading covers every
/// block since the one before and no deeper value is lost. If the reader's exchange lands
/// between `lower`'s load and store, the block's value simply waits for the next reading.
class HeldReduction {
public:
    // Audio thread.
    /// Keeps `db` when it is deeper than the value held.
    void lower(float db) noexcept {
        if (db < held.load(std::memory_order_relaxed)) held.store(db, std::memory_order_relaxed);
    }
    /// Back to 0 dB (prepare and reset).
    void clear() noexcept { held.store(0.0f, std::memory_order_relaxed); }

    // Control thread.
    /// The value held, replaced by 0 dB.
    float take() noexcept { return held.exchange(0.0f, std::memory_order_relaxed); }

private:
    std::atomic<float> held{0.0f};
};

}  // namespace kv::modules::dynamics
