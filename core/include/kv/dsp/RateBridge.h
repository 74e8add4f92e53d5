#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kv/dsp/StreamResampler.h"

namespace kv::dsp {

/// Runs an inner process that works only at its own rate (a neural capture) inside a stream
/// at another rate: each outer block is converted to the inner rate, the caller runs its
/// process on the inner buffers, and the result is converted back and delivered through a
/// FIFO whose delay is fixed. The host so sees a constant, reportable latency although the
/// number of inner frames per block varies. Within 0.5 Hz the bridge copies instead.
///
/// Per block of at most `maxBlock()` frames:
///     n = bridge.toInner(piece);
///     if (n > 0) run the inner process on innerInput()[0, n) into innerOutput()[0, n);
///     bridge.fromInner(n, piece);
///
/// Threads: `prepare` allocates (control thread); everything else runs on the owner's audio
/// thread and allocates nothing. Mono; one owner.
class RateBridge {
public:
    /// Prepares both resamplers (when the rates differ by 0.5 Hz or more) and sizes every
    /// buffer for outer blocks of up to maxBlock frames; returns the latency in outer frames:
    /// max(the round-trip delay, minLatency), or exactly minLatency when copying. Throws
    /// std::bad_alloc.
    std::uint64_t prepare(double outerRate, double innerRate, std::uint64_t maxBlock,
                          std::uint64_t minLatency);

    // Audio thread.

    /// Clears both resamplers and refills the FIFO with the latency in zeros; returns the
    /// latency.
    std::uint64_t reset() noexcept;
    /// Converts an outer block to the inner rate into `innerInput()` (a copy when not
    /// converting) and returns the number of inner frames there. Samples beyond maxBlock
    /// are ignored.
    std::uint64_t toInner(std::span<float const> input) noexcept;
    /// Takes n inner frames from `innerOutput()` (at most innerBlock) back to the outer rate,
    /// through the FIFO, and fills the whole output; a shortfall comes out as zeros at the
    /// end of the block and is not made up later.
    void fromInner(std::uint64_t n, std::span<float> output) noexcept;
    /// Puts outer-rate samples straight into the FIFO; with `release` it delays a signal by
    /// the same latency without the inner process (a dry path beside the wet one).
    void hold(std::span<float const> input) noexcept;
    /// Fills the output from the FIFO, zeros where it runs short.
    void release(std::span<float> output) noexcept;

    std::span<float const> innerInput() const noexcept { return innerInputBuffer; }
    std::span<float> innerOutput() noexcept { return innerOutputBuffer; }
    std::uint64_t maxBlock() const noexcept { return maxOuterBlock; }
    std::uint64_t innerBlock() const noexcept { return maxInnerBlock; }
    std::uint64_t latency() const noexcept { return latencyFrames; }
    bool isActive() const noexcept { return active; }

private:
    StreamResampler toInnerResampler;
    StreamResampler fromInnerResampler;
    std::vector<float> innerInputBuffer;   ///< innerBlock
    std::vector<float> innerOutputBuffer;  ///< innerBlock
    std::vector<float> outerOutput;        ///< the most fromInnerResampler makes of innerBlock
    std::vector<float> fifo;
    std::uint64_t fifoRead = 0;
    std::uint64_t fifoFill = 0;
    std::uint64_t maxOuterBlock = 0;
    std::uint64_t maxInnerBlock = 0;
    std::uint64_t latencyFrames = 0;
    bool active = false;
};

}  // namespace kv::dsp
