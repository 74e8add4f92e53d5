#pragma once

#include <vector>

#include "kv/base/AudioBuffer.h"

namespace kv {

/// One decoded backing track at the engine's rate, ready for the backing player. Built
/// and filled on the control thread, handed to the player by unique pointer and freed
/// on the control thread again when the player gives it back.
struct BackingClip {
    AudioBuffer audio;        ///< one row per channel; its frame count is the clip's length
    std::vector<float> mono;  ///< the mix-down, one value per frame: the grain search reads it

    /// `mono` becomes the average of all channels (each sample times 1/channels).
    void mixDown();
};

}  // namespace kv
