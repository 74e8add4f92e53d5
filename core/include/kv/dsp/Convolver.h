#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kv/base/AudioBlock.h"
#include "kv/dsp/ConvolutionKernel.h"
#include "kv/dsp/Fft.h"

namespace kv::dsp {

/// Convolves audio with a long impulse response (a `ConvolutionKernel`) with no added
/// latency. Per channel two uniformly partitioned overlap-add engines run side by side: the
/// head engine (64-sample partitions) gives every output sample as soon as its input sample
/// arrives, and the tail engine (1024-sample partitions) computes a whole partition at a
/// time, one partition late, which is exactly hidden because the tail starts 1024 samples
/// into the response. Apart from float rounding the output does not depend on how the
/// caller splits its blocks.
///
/// Threads: `prepare` allocates (control thread, e.g. a module's asset load). `process` and
/// `reset` run on the owner's audio thread and allocate nothing; one thread at a time. The
/// kernel is shared and read-only; this object keeps it alive.
class Convolver {
public:
    /// One overlap-add engine over one run of kernel partitions.
    class Uniform {
    public:
        /// Most whole partitions `processPartitions` takes at once.
        static constexpr std::uint64_t batchPartitions = 8;
        /// Most partitions a head has.
        static constexpr std::uint64_t maxHeadPartitions =
            ConvolutionKernel::headFrames / ConvolutionKernel::headPartitionFrames;

        /// Prepares the transform for 2n points and sizes and zeroes every buffer. `immediate`
        /// gives each input sample's output in the same call (head); otherwise output comes
        /// one partition late (tail). `run` must outlive the engine. Control thread.
        void prepare(ConvolutionKernel::Partitions const& run, bool immediate);

        // Audio thread: no allocation.

        /// Zeroes every buffer and restarts the partition.
        void reset() noexcept;
        /// Adds this engine's output for `input` into `output` (same length, at most
        /// n − fill). With no partitions it does nothing, not even store the input.
        void process(std::span<float const> input, std::span<float> output) noexcept;
        /// Immediate engines, at a partition start: adds the output of `count` (at most
        /// `batchPartitions`) whole partitions of `input` into `output`, as `process` would
        /// partition by partition, with the transforms and sums of all of them in one batch.
        void processPartitions(float const* input, float* output, std::uint64_t count) noexcept;
        /// Transforms the current partition's input into the next history slot and inverts
        /// H0·X + rest into `timeOut`.
        void transformAndSum() noexcept;
        /// At a partition end: finishes the late output (tail), keeps the overlap, advances
        /// the history ring and sums the older partitions' products for the next partition.
        void finishPartition() noexcept;

        /// Takes over another engine's running state (the same partitions, so the same
        /// sizes): the two then continue alike. Copies only; no allocation.
        void copyStateFrom(Uniform const& other) noexcept;
        /// Takes over only another engine's input side (its partition input and input
        /// spectra; the same partition sizes and counts), keeping this one's sums and output.
        void copyInputFrom(Uniform const& other) noexcept;
        /// With an engine over partitions of the same sizes and counts, that has just taken
        /// the same input: this one reads that one's input spectra instead of transforming
        /// the input again, and its own input side goes stale. Null returns to its own.
        void readInputOf(Uniform const* source) noexcept { inputSource = source; }

        /// Samples of the current partition received so far, 0 … n − 1 between calls.
        std::uint64_t filled() const noexcept { return fill; }
        /// n, or 0 before `prepare` (or over an empty run).
        std::uint64_t partitionSize() const noexcept {
            return partitions == nullptr ? 0 : partitions->partitionSize;
        }
        /// Input frames this engine's state depends on: its spectra ring and the
        /// partitions being filled.
        std::uint64_t inputReach() const noexcept { return (ring + 3) * partitionSize(); }
        /// Whether there is anything to convolve with.
        bool hasPartitions() const noexcept {
            return partitions != nullptr && partitions->partitionSize > 0 && partitions->count > 0;
        }

    private:
        ConvolutionKernel::Partitions const* partitions = nullptr;  ///< not owned
        Uniform const* inputSource = nullptr;  ///< see readInputOf; null: this engine's own
        bool immediate = true;
        Fft fft;                                  ///< 2n points
        std::vector<float> input;                 ///< 2n: the partition's input, then n zeros
        std::vector<float> historyRe, historyIm;  ///< head: bins × ring, a ring of input spectra
        /// Tail: the ring of input spectra bin-block-major like the kernel's `blocked`, so a
        /// sum over every partition reads the kernel and the history each in one sweep.
        /// Newer partitions lie at lower positions: slot s is at position (ring − s) mod ring.
        std::vector<float> blockedHistory;
        std::vector<float> newestRe, newestIm;    ///< tail, 2 × blocks × 8: the input spectra of a pair
        /// Tail: the tail's partitions go in pairs. The first's sweep over the older spectra
        /// also sums the second's older products but for the first's own (partial); the second
        /// then adds only its two newest products.
        std::vector<float> partialRe, partialIm;
        bool secondOfPair = false;
        std::uint64_t ring = 1;                   ///< slots in the ring: max(count, 1), and a batch's more for the head
        std::uint64_t slot = 0;                   ///< ring slot of the newest complete partition
        std::vector<float> restRe, restIm;        ///< blocks × 8: Σ over i ≥ 1 of H_i × older input spectra
        std::vector<float> sumRe, sumIm;          ///< bins (a batch's worth for the head): the full product sums
        std::vector<float> timeOut;               ///< 2n: inverse transform of the sum
        std::vector<float> overlap;               ///< n: second half of the previous partition's timeOut
        std::vector<float> block;                 ///< n: the finished late output (tail)
        std::uint64_t fill = 0;
        /// Head: older partitions' products summed into rest so far. Tail: bin blocks of
        /// rest summed so far for the partition being filled; they are spread over its
        /// blocks, so that the block that ends a partition does not also carry the whole
        /// response's products.
        std::uint64_t restDone = 0;

        /// Head: sums older partitions' products into rest up to the `upTo`-th.
        void sumRestUpTo(std::uint64_t upTo) noexcept;
        /// Tail: sums every older partition's product into rest's bin blocks up to `upTo`.
        void sumTailRestUpTo(std::uint64_t upTo) noexcept;
    };

    struct ChannelState {
        Uniform head;  ///< immediate
        Uniform tail;  ///< one partition late
        bool hasTail = false;
        /// Channel 1 only: its input and response have been channel 0's, so its output was
        /// copied from channel 0 and its own state is stale until taken from channel 0.
        bool followsFirst = false;
        /// Channel 1 only: its input has been channel 0's (its response not), so it read
        /// channel 0's input spectra and its own input side is stale until taken from channel 0.
        bool sharesInput = false;
    };

    /// Takes the kernel and makes `channels` fresh channel states: state c convolves with
    /// kernel channel c modulo the kernel's channel count. A null kernel or 0 channels
    /// leaves a convolver that outputs silence. Control thread; allocates.
    void prepare(std::shared_ptr<ConvolutionKernel const> kernel, std::uint64_t channels);

    // Audio thread: no allocation, locks or waits.

    /// Clears every channel's history and overlap: the output is then that of a freshly
    /// prepared convolver.
    void reset() noexcept;

    /// Convolves input channel c into output channel c for c below the smallest of the
    /// prepared, input and output channel counts, over min(input, output) frames; further
    /// output channels are zeroed and extra input channels ignored. Without a kernel (or
    /// with an empty response) the output is silence; 0 frames leave the output untouched.
    /// Input and output may be the same buffers. A mono response heard on two channels
    /// carrying the same samples (a mono signal spread to both sides) is convolved once, and
    /// a stereo one transforms that input once.
    void process(ConstAudioBlock input, AudioBlock output) noexcept;

    std::uint64_t channelCount() const noexcept { return states.size(); }

private:
    /// One channel's chunks through its head and tail; with a `sharer`, that channel's too
    /// into `sharerOut`, chunk by chunk after this one's, on this one's input spectra.
    void convolveChannel(ChannelState& state, float const* in, float* out, std::uint64_t frames,
                         ChannelState* sharer = nullptr, float* sharerOut = nullptr) noexcept;

    std::shared_ptr<ConvolutionKernel const> kernel;
    std::vector<ChannelState> states;
    /// Input frames after which two channels fed the same samples all along hold the same
    /// input side (and, with the same response, the same whole state): the spectra rings'
    /// reach and the partitions being filled.
    std::uint64_t agreeAfter = 0;
    /// Frames (up to agreeAfter) for which channel 1's input has equalled channel 0's; fresh
    /// states count as equal all along.
    std::uint64_t equalFrames = 0;
    /// Whether channels 0 and 1 have partitions of the same sizes and counts.
    bool inputShareable = false;
    /// A batch of head partitions of input, so input and output may alias without copying a block.
    std::vector<float> scratch;
};

}  // namespace kv::dsp
