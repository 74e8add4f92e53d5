#pragma once

#include <cstdint>
#include <vector>

namespace kv {

/// A copy of the audio a module holds (the looper's loop), handed to the control thread
/// by `takeHeldAudio`. Owns its samples and moves to the caller.
struct HeldAudio {
    double sampleRate = 48000.0;
    std::vector<float> left;   ///< exactly `frames` long
    std::vector<float> right;  ///< exactly `frames` long
    std::uint64_t frames = 0;
    bool changed = false;  ///< the held audio changed while it was being copied
};

}  // namespace kv
