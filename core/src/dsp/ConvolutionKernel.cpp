/*
 * Prepares an impulse response for convolution by cutting it into pieces and storing their
 * spectra. The constructor splits each channel into a head of small partitions and, for a response
 * longer than headFrames, a tail of larger ones; partition transforms either part. Each spectrum
 * is stored twice, as plain split arrays and in the blocked layout.
 */
#include "kv/dsp/ConvolutionKernel.h"

#include <algorithm>
#include <span>

#include "kv/dsp/Fft.h"

namespace kv::dsp {

namespace {

/// The spectra of `samples` cut into partitions of n, each transformed with n zeros after
/// it; `fft` is prepared for 2n points.
ConvolutionKernel::Partitions partition(std::span<float const> samples, std::uint64_t n, Fft& fft) {
    ConvolutionKernel::Partitions run;
    run.partitionSize = n;
    // Rounds up, so 100 samples in partitions of 64 make 2, and no samples make 0.
    run.count = (samples.size() + n - 1) / n;
    run.bins = n + 1;
    run.re.assign(run.bins * run.count, 0.0f);
    run.im.assign(run.bins * run.count, 0.0f);
    run.blocks = (run.bins + ConvolutionKernel::blockLanes - 1) / ConvolutionKernel::blockLanes;
    run.blocked.assign(run.blocks * run.count * 2 * ConvolutionKernel::blockLanes, 0.0f);
    // The second half stays zero so that convolving with n input samples, 2n - 1 samples long,
    // does not wrap around within the transform.
    std::vector<float> buffer(2 * n);
    for (std::uint64_t p = 0; p < run.count; ++p) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        auto const piece = samples.subspan(p * n, std::min<std::uint64_t>(n, samples.size() - p * n));
        std::copy(piece.begin(), piece.end(), buffer.begin());
        fft.forward(buffer, std::span(run.re).subspan(p * run.bins, run.bins),
                    std::span(run.im).subspan(p * run.bins, run.bins));
        for (std::uint64_t k = 0; k < run.bins; ++k) {
            std::uint64_t const block = k / ConvolutionKernel::blockLanes, lane = k % ConvolutionKernel::blockLanes;
            // All partitions of one bin block lie side by side, each as its real lanes followed by
            // its imaginary lanes.
            float* const to = run.blocked.data() + (block * run.count + p) * 2 * ConvolutionKernel::blockLanes;
            to[lane] = run.re[p * run.bins + k];
            to[ConvolutionKernel::blockLanes + lane] = run.im[p * run.bins + k];
        }
    }
    return run;
}

}  // namespace

ConvolutionKernel::ConvolutionKernel(ConstAudioBlock response) : frames(response.frameCount) {
    // At least one entry exists even for a response without channels; it then stays without
    // partitions.
    channels.resize(std::max<std::uint64_t>(response.channelCount, 1));
    if (response.channelCount == 0) return;

    Fft headFft, tailFft;
    headFft.prepare(2 * headPartitionFrames);
    if (frames > headFrames) tailFft.prepare(2 * tailPartitionFrames);
    for (std::uint64_t c = 0; c < response.channelCount; ++c) {
        std::span<float const> const samples(frames == 0 ? nullptr : response.channel(c), frames);
        channels[c].head =
            partition(samples.first(std::min(frames, headFrames)), headPartitionFrames, headFft);
        if (frames > headFrames)
            channels[c].tail = partition(samples.subspan(headFrames), tailPartitionFrames, tailFft);
    }
}

}  // namespace kv::dsp
