#pragma once

#include <cstdint>

namespace kv {

/// The musical clock a block runs under. Without a host transport: 120 BPM in 4/4, stopped.
struct Transport {
    double tempoBpm = 120.0;
    std::uint32_t numerator = 4;
    std::uint32_t denominator = 4;
    double beatPosition = 0.0;       ///< quarter notes since the start
    std::int64_t samplePosition = 0; ///< frames since the start
    bool playing = false;
};

}  // namespace kv
