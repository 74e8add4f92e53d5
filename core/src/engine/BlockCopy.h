#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "kv/base/AudioBlock.h"
#include "kv/engine/StereoMeter.h"

namespace kv::detail {

/// One channel of a block as a span of its frames. Audio thread.
inline std::span<float const> channelSpan(ConstAudioBlock block, std::uint64_t c) noexcept {
    return {block.channel(c), block.frameCount};
}

/// Copies the input's frames of one channel (none for a negative or missing channel)
/// and fills the rest of `frames` with silence. Audio thread.
inline void copyOrSilence(float* to, ConstAudioBlock in, std::int64_t channel,
                          std::uint64_t frames) noexcept {
    std::uint64_t copied = 0;
    if (channel >= 0 && static_cast<std::uint64_t>(channel) < in.channelCount) {
        copied = std::min(frames, in.frameCount);
        if (copied > 0)
            std::memcpy(to, in.channel(static_cast<std::uint64_t>(channel)), copied * sizeof(float));
    }
    std::fill(to + copied, to + frames, 0.0f);
}

/// The left and right of a block for a meter: the left again for mono. Audio thread.
inline void meterBlock(StereoMeter& meter, ConstAudioBlock block) noexcept {
    if (block.channelCount == 0 || !meter.isWatched()) return;
    meter.add(channelSpan(block, 0), channelSpan(block, block.channelCount > 1 ? 1 : 0));
}

}  // namespace kv::detail
