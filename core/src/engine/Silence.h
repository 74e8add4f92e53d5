#pragma once

#include <cstdint>
#include <cstring>

namespace kv::detail {

/// Zeroes `frames` frames from `start` of the first `count` channels. Audio thread.
inline void silence(float* const* channels, std::uint64_t count, std::uint64_t start,
                    std::uint64_t frames) noexcept {
    if (frames == 0) return;
    for (std::uint64_t c = 0; c < count; ++c) std::memset(channels[c] + start, 0, frames * sizeof(float));
}

}  // namespace kv::detail
