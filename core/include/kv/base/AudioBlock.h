#pragma once

#include <cassert>
#include <cstdint>
#include <type_traits>

namespace kv {

/// A non-owning view of audio: channel pointers, a start frame and a frame count.
/// Four machine words, passed by value; forming a sub-block costs nothing, so the
/// audio thread may make them freely. The pointer array must outlive the block.
/// T is `float` for a writable block, `float const` for a read-only one.
template <typename T>
struct BasicAudioBlock {
    T* const* channelPointers = nullptr;
    std::uint64_t channelCount = 0;
    std::uint64_t startFrame = 0;
    std::uint64_t frameCount = 0;

    /// The first sample of channel c within this block.
    T* channel(std::uint64_t c) const noexcept {
        assert(c < channelCount);
        return channelPointers[c] + startFrame;
    }
    T& sample(std::uint64_t c, std::uint64_t frame) const noexcept {
        assert(frame < frameCount);
        return channel(c)[frame];
    }
    /// Frames [offset, offset + count) of this block; the range must lie inside it.
    BasicAudioBlock subBlock(std::uint64_t offset, std::uint64_t count) const noexcept {
        assert(offset + count <= frameCount);
        return {channelPointers, channelCount, startFrame + offset, count};
    }
    bool isEmpty() const noexcept { return channelCount == 0 || frameCount == 0; }

    /// A writable block converts to a read-only one.
    operator BasicAudioBlock<T const>() const noexcept
        requires(!std::is_const_v<T>)
    {
        return {const_cast<T const* const*>(channelPointers), channelCount, startFrame, frameCount};
    }
};

using AudioBlock = BasicAudioBlock<float>;
using ConstAudioBlock = BasicAudioBlock<float const>;

}  // namespace kv
