#pragma once

#include "kv/base/AudioBlock.h"
#include "kv/base/AudioBuffer.h"

#include <cstdint>

namespace kv {

/// A copy of a module's input delayed by the module's own latency, so that bypass and
/// the dry half of a mix line up in time with the wet signal. Also the place where the
/// input is kept before a module overwrites it in place. Owned by one module instance:
/// `prepare` on the control thread; `reset` and `capture` wherever the instance runs.
struct DryPath {
    /// Sizes the ring for `latency` frames of `channels` channels (no channels when the
    /// latency is 0) and the output for `maxFrames`. Control thread; allocates.
    void prepare(std::uint64_t channels, std::uint64_t maxFrames, std::uint64_t latency);

    /// Silence in the ring and the output; the ring restarts at 0. No allocation.
    void reset() noexcept;

    /// The input delayed by `length` frames, as a block of `out`'s channels (those beyond
    /// the input's stay silent) from frame 0, for min(input frames, prepared frames)
    /// frames. The result is valid until the next capture. No allocation.
    ConstAudioBlock capture(ConstAudioBlock input) noexcept;

    AudioBuffer ring;            ///< channels × length
    std::uint64_t length = 0;    ///< the delay in frames
    std::uint64_t position = 0;  ///< shared ring index of all channels, below length
    AudioBuffer out;             ///< channels × maximum block frames
};

}  // namespace kv
