#pragma once

#include "kv/base/AudioBlock.h"

#include <cstdint>
#include <vector>

namespace kv {

/// Owns multichannel float audio in one 64-byte-aligned, zeroed allocation. Each
/// channel's stride is its frame count rounded up to 16 samples, so every channel
/// starts on a cache line. Sized on the control thread (or by a worker that owns
/// it); the audio thread only reads and writes samples through blocks.
class AudioBuffer {
public:
    AudioBuffer() = default;
    AudioBuffer(std::uint64_t channelCount, std::uint64_t frameCount);
    AudioBuffer(AudioBuffer&& other) noexcept;
    AudioBuffer& operator=(AudioBuffer&& other) noexcept;
    AudioBuffer(AudioBuffer const&) = delete;  // one owner per allocation
    AudioBuffer& operator=(AudioBuffer const&) = delete;
    ~AudioBuffer();

    /// New shape, all samples zero. The old samples are always dropped, even when the
    /// shape is unchanged. Control thread; allocates. Throws std::bad_alloc.
    void setSize(std::uint64_t channelCount, std::uint64_t frameCount);

    std::uint64_t channelCount() const noexcept { return channels.size(); }
    std::uint64_t frameCount() const noexcept { return frames; }
    std::uint64_t stride() const noexcept { return (frames + 15) / 16 * 16; }
    float* channel(std::uint64_t index) noexcept { return channels[index]; }
    float const* channel(std::uint64_t index) const noexcept { return channels[index]; }

    /// The whole buffer as a block; the block borrows this buffer's pointer array.
    AudioBlock block() noexcept { return {channels.data(), channels.size(), 0, frames}; }
    ConstAudioBlock block() const noexcept {
        return {const_cast<float const* const*>(channels.data()), channels.size(), 0, frames};
    }

    float* data = nullptr;            ///< null when sampleCount is 0
    std::uint64_t sampleCount = 0;    ///< channels × stride
    std::vector<float*> channels;     ///< channel c starts at data + c × stride
    std::uint64_t frames = 0;         ///< usable frames per channel

private:
    void release() noexcept;
};

}  // namespace kv
