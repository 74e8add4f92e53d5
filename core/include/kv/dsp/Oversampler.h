#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kv/base/AudioBlock.h"
#include "kv/base/AudioBuffer.h"
#include "kv/dsp/Float4.h"
#include "kv/dsp/HalfBand.h"

namespace kv::dsp {

/// Runs a nonlinear process at 2, 4 or 8 times the host rate: `upsample` doubles the rate
/// of a block once per stage into an internal buffer, the caller processes that buffer in
/// place, and `downsample` halves it back stage by stage into the caller's output. Every
/// doubling and halving is a polyphase IIR half-band filter (two parallel chains of
/// first-order all-pass sections, `designHalfBand`). Two channels and both polyphase paths
/// share one four-lane value (`Lane4`): lane 0 is the pair's first channel on the even path
/// (coefficients c0, c2, …), lane 1 the first channel on the odd path (c1, c3, …), lanes 2
/// and 3 the second channel. At prepare time the oversampler measures its own round-trip
/// latency by sending an impulse through itself. After every block, filter states below
/// 1e-15 or not finite are cleared, so tails never turn subnormal and a NaN sample does not
/// stay in a channel.
///
/// Two instantiations give identical results: over `Float4Vector` (SIMD; what the modules
/// use, as `Oversampler`) and over `Float4Scalar`. Where the processor has AVX-512, the
/// vector one runs a channel without a partner through all its stages at once, with each
/// stage's sections side by side in wide vectors: the same operations in another order,
/// so the same output bit for bit.
///
/// Threads: `prepare` and `measureLatency` allocate (control thread). `upsample`,
/// `downsample`, `reset`, `factor` and `latencySamples` run on the owner's audio thread,
/// allocate nothing and take no locks. One owner.
template <typename Lane4>
class BasicOversampler {
public:
    /// One half-band filter for one pair of channels in one direction.
    struct Stage {
        /// One entry per pair (c[2i], c[2i+1]) of the design, as (c[2i], c[2i+1], c[2i], c[2i+1]).
        std::vector<Lane4> coefficients;
        std::vector<Lane4> xState;  ///< each section's previous input
        std::vector<Lane4> yState;  ///< each section's previous output

        /// One value through the chain of sections.
        Lane4 run(Lane4 v) noexcept;
        void reset() noexcept;
    };

    /// Builds the filters and buffers for `channels` channels and blocks of up to maxBlock
    /// base-rate frames, and measures the latency. The factor is rounded down to a power of
    /// two (0 counts as 1) and limited to 8; factor 1 only copies. Throws std::bad_alloc.
    void prepare(std::uint64_t channels, std::uint64_t maxBlock, std::uint64_t factor,
                 OversamplingQuality quality);

    // Audio thread.

    /// Raises the block's rate into the oversampled buffer and returns a view of it:
    /// min(prepared, input) channels of factor × frames frames, frames being the input's
    /// frame count cut to maxBlock. The caller processes the view in place.
    AudioBlock upsample(ConstAudioBlock input) noexcept;
    /// Lowers the oversampled buffer back into `output`, which should have as many frames as
    /// the block given to the `upsample` before it (fewer are written if it has fewer).
    void downsample(AudioBlock output) noexcept;
    /// Clears every filter state; buffers and the measured latency stay.
    void reset() noexcept;

    std::uint64_t factor() const noexcept { return oversampling; }
    /// The round-trip latency in base-rate samples: the centroid of an impulse sent up and
    /// down, over its first 512 samples. In general not a whole number; 0 for factor 1.
    double latencySamples() const noexcept { return latency; }

    /// Measures and stores the latency and leaves the stages cleared. Run by `prepare`;
    /// allocates.
    void measureLatency();

    std::uint64_t channelCount() const noexcept { return channels; }
    std::uint64_t stages() const noexcept { return stageCount; }
    /// The sections per stage (all-pass coefficients of stage i, i = 0 the first doubling).
    std::uint64_t sectionsOfStage(std::uint64_t i) const noexcept {
        return upStages.empty() || i >= upStages[0].size() ? 0 : 2 * upStages[0][i].coefficients.size();
    }

private:
    std::uint64_t oversampling = 1;
    std::uint64_t channels = 0;
    std::uint64_t stageCount = 0;
    std::uint64_t blockFrames = 0;               ///< base-rate frames of the last upsampled block
    std::vector<std::vector<Stage>> upStages;    ///< per channel pair, per doubling
    std::vector<std::vector<Stage>> downStages;  ///< per channel pair, per halving (same filters)
    AudioBuffer oversampled;                     ///< channels × factor·maxBlock: what `upsample` returns
    AudioBuffer scratch;                         ///< the other side of the ping-pong between stages
    double latency = 0.0;

    /// A channel without a partner, where it runs skewed: its stages' lanes 0 and 1 (even
    /// and odd path) side by side, which then carry its states in place of its Stages'.
    static constexpr std::size_t maxLoneStages = 3, loneLanes = 16;
    struct LoneLanes {
        float coefficients[maxLoneStages][loneLanes] = {};
        float xState[maxLoneStages][loneLanes] = {};
        float yState[maxLoneStages][loneLanes] = {};
    };
    /// Runs the lone channel's stages of one direction, all at once.
    void runLone(LoneLanes& lone, std::vector<Stage> const& stages, float const* input, float* output,
                 std::uint64_t frames, std::uint64_t writable, bool halving) noexcept;
    bool loneSkewed = false;
    LoneLanes loneUp, loneDown;
};

extern template class BasicOversampler<Float4Vector>;
extern template class BasicOversampler<Float4Scalar>;

/// The oversampler the modules use.
using Oversampler = BasicOversampler<Float4Vector>;

}  // namespace kv::dsp
