/*
 * Owns one zeroed, 64-byte aligned block of samples that holds all channels one after another,
 * with a pointer to the start of each. setSize() drops the old block before it makes the new one,
 * so nothing carries over and a failed call leaves the buffer empty. Moving hands over the block
 * and leaves the source empty, so that just one buffer frees it.
 */
#include "kv/base/AudioBuffer.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace kv {

namespace {
constexpr std::align_val_t bufferAlignment{64};
}

AudioBuffer::AudioBuffer(std::uint64_t channelCount, std::uint64_t frameCount) {
    setSize(channelCount, frameCount);
}

AudioBuffer::AudioBuffer(AudioBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      sampleCount(std::exchange(other.sampleCount, 0)),
      channels(std::move(other.channels)),
      frames(std::exchange(other.frames, 0)) {
    other.channels.clear();
}

AudioBuffer& AudioBuffer::operator=(AudioBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data = std::exchange(other.data, nullptr);
        sampleCount = std::exchange(other.sampleCount, 0);
        channels = std::move(other.channels);
        // A vector that was assigned from has unspecified content; clearing it leaves no pointers
        // to samples owned here.
        other.channels.clear();
        frames = std::exchange(other.frames, 0);
    }
    return *this;
}

AudioBuffer::~AudioBuffer() { release(); }

void AudioBuffer::release() noexcept {
    if (data != nullptr) ::operator delete[](data, bufferAlignment);
    data = nullptr;
    sampleCount = 0;
}

void AudioBuffer::setSize(std::uint64_t channelCount, std::uint64_t frameCount) {
    release();
    channels.clear();
    frames = 0;
    // A shape whose byte count cannot be represented is as impossible to allocate as a
    // merely huge one, and must not wrap round to a small allocation.
    constexpr std::uint64_t maxSamples = std::numeric_limits<std::uint64_t>::max() / sizeof(float);
    if (frameCount > maxSamples - 15) throw std::bad_alloc();
    // Rounds up to 16 floats, or 64 bytes, so each channel starts aligned: 100 frames take 112.
    // The check above keeps the + 15 from wrapping.
    std::uint64_t const strideFrames = (frameCount + 15) / 16 * 16;
    if (channelCount != 0 && strideFrames > maxSamples / channelCount) throw std::bad_alloc();
    std::uint64_t const total = strideFrames * channelCount;
    if (total > 0) {
        data = static_cast<float*>(::operator new[](total * sizeof(float), bufferAlignment));
        std::memset(data, 0, total * sizeof(float));
        sampleCount = total;
    }
    try {
        channels.resize(channelCount);
    } catch (...) {
        // When the constructor called, no destructor will run after the throw, so the block must
        // be freed here.
        release();
        throw;
    }
    // With zero frames there is no block, yet each channel keeps an entry, which is null.
    for (std::uint64_t c = 0; c < channelCount; ++c)
        channels[c] = data == nullptr ? nullptr : data + c * strideFrames;
    frames = frameCount;
}

}  // namespace kv
