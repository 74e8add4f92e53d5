#pragma once

#include <cstddef>
#include <vector>

namespace kv::nam::detail {

/// The recent input of a causal convolution: `rows` values per frame, column-major, with
/// the last `lookback` frames always stored right before the block being written. The
/// frames live in one long contiguous window; when the next block would run past its
/// end, the last `lookback` frames are copied to its front (rarely: the window holds many
/// blocks), so every tap of every frame is a plain pointer offset.
///
/// allocate: control thread. The rest: the owner's audio thread, no allocation.
class History {
public:
    void allocate(int rows, int lookback, int maxBlockFrames);
    /// All frames silent, as after a reset.
    void clear() noexcept;
    /// Makes room for a block of `frames` (at most the allocated maximum) and returns
    /// where its first frame goes; the `lookback` frames before it are the history.
    float* begin(int frames) noexcept;
    /// The block's first frame, as `begin` gave it.
    float* current() noexcept { return data.data() + position * rows; }
    /// Makes the block written since `begin` part of the history.
    void advance(int frames) noexcept { position += frames; }
    int rowCount() const noexcept { return rows; }

private:
    std::vector<float> data;
    int rows = 0;
    std::ptrdiff_t lookback = 0;
    std::ptrdiff_t capacity = 0;  // frames
    std::ptrdiff_t position = 0;  // frame index of the next block's first frame
};

}  // namespace kv::nam::detail
