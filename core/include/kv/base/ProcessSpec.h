#pragma once

#include <cstdint>

namespace kv {

/// How a graph or module is prepared: its rate and the largest block it will see.
struct ProcessSpec {
    double sampleRate = 48000.0;          ///< Hz
    std::uint64_t maxBlockFrames = 512;   ///< no process call passes more frames
    std::uint64_t inputChannels = 2;
    std::uint64_t outputChannels = 2;

    bool operator==(ProcessSpec const&) const = default;
};

}  // namespace kv
