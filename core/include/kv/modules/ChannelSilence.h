#pragma once

#include <algorithm>
#include <cstdint>

#include "kv/base/AudioBlock.h"

namespace kv::modules {

/// Writes silence to the output channels from `first` on: the ones a module has no input
/// or no processing for, which would otherwise keep whatever the buffer held. Audio thread.
inline void silenceChannelsFrom(AudioBlock const& output, std::uint64_t first) noexcept {
    for (std::uint64_t c = first; c < output.channelCount; ++c)
        std::fill_n(output.channel(c), output.frameCount, 0.0f);
}

}  // namespace kv::modules
