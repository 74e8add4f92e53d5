#pragma once

#include "History.h"
#include "Conv.h"
#include "kv/nam/Dsp.h"
#include "kv/nam/WaveNetConfig.h"

#include <array>
#include <memory>
#include <vector>

namespace kv::nam::detail {

/// "WaveNet": layer arrays of dilated causal convolutions with a condition input, gating,
/// optional bottleneck, 1x1 maps and feature-wise modulations, head rechannels, an
/// optional post-stack head and a head scale.
///
/// Signals are column-major blocks (one column of channel values per frame). Each layer
/// keeps the history its convolution needs in one contiguous window, and the layer before
/// it writes its output straight into that window, so a block passes through the stack
/// without copies.
class WaveNet final : public Dsp {
public:
    WaveNet(WaveNetConfig&& config, WeightCursor& weights, BuildChoices const& choices);

    std::int64_t prewarmSamples() const noexcept override { return prewarm; }
    std::optional<std::int64_t> receptiveField() const noexcept override { return field; }

private:
    void allocate(int maxBlockFrames) override;
    void restart() noexcept override;
    void processBlock(float const* const* input, float* const* output, int frames) noexcept override;

    enum FilmSlot { convPre, convPost, mixinPre, mixinPost, activationPre, activationPost, layer1x1Post, head1x1Post };

    /// Scale (and shift) generated from the condition, applied to a block of `width` rows.
    struct Film {
        bool active = false;
        bool shift = false;
        int width = 0;
        Conv generator;
    };

    struct Layer {
        int kernelSize, dilation;
        GatingMode gating;
        ActivationSpec activation, secondary;
        Conv conv, mixin, layer1x1, head1x1;
        std::array<Film, 8> films;
        History history;  // the conv's input (after its pre-modulation)
        bool fusedMixin;  // mixin summed in the conv's own step
    };

    struct LayerArray {
        int channels, bottleneck, z, headWidth, headSize;
        bool layer1x1Active, head1x1Active;
        Conv rechannel;
        std::vector<Layer> layers;
        Conv headRechannel;
        History headSum;  // the head sum, as its rechannel's history
    };

    struct HeadLayer {
        Conv conv;
        History history;  // the activated input
    };

    // Modulates `rows` x frames values at `data` (ld = rows) by the condition, in place,
    // or from `source` into `data`.
    void modulate(Film const& film, float* data, float const* source, int frames) noexcept;
    void runLayer(LayerArray& array, Layer& layer, float const* x, float* destination, int frames) noexcept;

    Kernels const* kernels;
    int conditionWidth;
    std::unique_ptr<Dsp> condition;
    std::vector<LayerArray> arrays;
    std::vector<HeadLayer> head;
    ActivationSpec headActivation;
    float headScale = 0.0f;
    std::int64_t field = 1;
    std::int64_t prewarm = 1;

    // Scratch, sized by allocate: column-major blocks.
    int maxFrames = 0;
    std::vector<float> inputBlock;      // in channels
    std::vector<float> conditionBlock;  // condition width, when a condition network makes it
    std::vector<std::vector<float>> conditionChannels;
    std::vector<float*> conditionPointers;
    std::vector<float> zBlock, activationBlock, secondaryBlock, filmBlock, mixBlock, mixBlock2, residualBlock,
        headBlock, arrayOutput, xBlocks[2], outputBlock;
    float const* conditionData = nullptr;  // the block's condition, for the layers
};

}  // namespace kv::nam::detail
