#pragma once

#include "Conv.h"
#include "kv/nam/Dsp.h"
#include "kv/nam/LstmConfig.h"

#include <vector>

namespace kv::nam::detail {

/// "LSTM": stacked LSTM layers, frame by frame, and a dense output head. The initial
/// hidden and cell states come from the file; the gate functions are the fast ones when
/// built with fast tanh. Each gate input sums its products first and its bias last.
class Lstm final : public Dsp {
public:
    Lstm(LstmConfig const& config, WeightCursor& weights, BuildChoices const& choices,
         double expectedSampleRate);

    std::int64_t prewarmSamples() const noexcept override { return prewarm; }
    std::optional<std::int64_t> receptiveField() const noexcept override { return std::nullopt; }

private:
    void allocate(int maxBlockFrames) override;
    void restart() noexcept override;
    void processBlock(float const* const* input, float* const* output, int frames) noexcept override;

    struct Layer {
        int inputs;
        Conv gates;  // [input; hidden] to 4H gate inputs: i, f, g, o
        std::vector<float> initialHidden, initialCell;
        std::vector<float> inputAndHidden[2];  // the gates' input columns (LstmLayerState)
        std::vector<float> cell;
        std::vector<float> z;
    };

    Kernels const* kernels;
    int hidden;
    bool fast;
    int current = 0;  // which column the next frame reads
    std::int64_t prewarm;
    std::vector<Layer> layers;
    std::vector<LstmLayerState> states;  // views of `layers` for the kernels
    Conv head;
    std::vector<float> hiddenBlock;  // the last layer's hidden state per frame: the head's input
    std::vector<float> headOutput;   // per frame
};

}  // namespace kv::nam::detail
