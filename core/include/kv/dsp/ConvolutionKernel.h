#pragma once

#include <cstdint>
#include <vector>

#include "kv/base/AudioBlock.h"

namespace kv::dsp {

/// An impulse response cut into frequency-domain partitions once, off the audio thread, for
/// `Convolver`: per channel the first 1024 samples (the head) in partitions of 64 samples,
/// everything after them (the tail) in partitions of 1024. Immutable once built and shared
/// between convolvers as a shared pointer to const, which may be read from several threads.
/// No gain is applied: a response of a single 1.0 at sample 0 passes audio unchanged.
class ConvolutionKernel {
public:
    static constexpr std::uint64_t headPartitionFrames = 64;
    static constexpr std::uint64_t headFrames = 1024;
    static constexpr std::uint64_t tailPartitionFrames = 1024;

    /// One run of equal partitions of one channel. Partition p's spectrum is the forward
    /// transform (2n points) of its n samples followed by n zeros; the last partition is
    /// zero-padded when the samples run out.
    struct Partitions {
        std::uint64_t partitionSize = 0;  ///< n, samples per partition
        std::uint64_t count = 0;          ///< ⌈samples / n⌉; 0 when there are no samples
        std::uint64_t bins = 0;           ///< n + 1, the bins of one partition's spectrum
        std::vector<float> re;            ///< bins × count, partition after partition
        std::vector<float> im;
        /// The same spectra bin-block-major for sums that walk every partition of a few bins
        /// at once: block b (bins 8b … 8b + 7) of partition p is 8 real then 8 imaginary
        /// parts at (b × count + p) × 16; bins past the last are zero.
        std::vector<float> blocked;
        std::uint64_t blocks = 0;  ///< ⌈bins / 8⌉
    };

    /// Bins per block of `Partitions::blocked`.
    static constexpr std::uint64_t blockLanes = 8;

    /// The head always exists (with no partitions for an empty response); the tail only
    /// for responses longer than 1024 samples, else it is empty (all fields 0).
    struct Channel {
        Partitions head;
        Partitions tail;
    };

    /// Builds the partitions of every channel of `response` (its samples start at the
    /// block's start frame). A block without channels gives one empty channel whose head
    /// has partition size 0; a convolver plays such a kernel as silence. Control thread;
    /// allocates; throws std::bad_alloc.
    explicit ConvolutionKernel(ConstAudioBlock response);

    std::vector<Channel> channels;  ///< at least one entry
    std::uint64_t frames = 0;       ///< the response length in samples
};

}  // namespace kv::dsp
