/*
 * Runs stacked LSTM layers and a dense head over blocks of audio. The constructor reads all
 * weights and starting states from the cursor and builds the views the kernel works through.
 * restart puts the starting states back, and processBlock lets the kernel fill hiddenBlock,
 * applies the head to it and spreads the result over the output channels. The member current
 * carries the active column from one block to the next.
 */
#include "Lstm.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace kv::nam::detail {

Lstm::Lstm(LstmConfig const& config, WeightCursor& cursor, BuildChoices const& choices,
           double expectedSampleRate)
    : Dsp(config.inChannels, config.outChannels),
      kernels(choices.kernels),
      hidden(config.hiddenSize),
      fast(choices.fastTanh) {
    if (config.numLayers < 1 || config.inputSize < 1 || config.hiddenSize < 1 || config.inChannels < 1 ||
        config.outChannels < 1)
        fail("an LSTM has a size below 1");
    if (config.inputSize != config.inChannels) fail("an LSTM's input size differs from its input channels");
    // The gates map I + H values to 4H: both must be counts an int holds.
    if (config.hiddenSize > (INT_MAX - config.inputSize) / 4) fail("an LSTM is wider than any capture holds");
    // Half a second of silence settles the recurrent state; one frame when the rate is unknown.
    double const half = std::min(0.5 * expectedSampleRate, 1e18);
    prewarm = half >= 1.0 ? static_cast<std::int64_t>(half) : 1;

    layers.resize(static_cast<std::size_t>(config.numLayers));
    for (std::size_t l = 0; l < layers.size(); ++l) {
        Layer& layer = layers[l];
        // The first layer reads the input channels, each later one the hidden state of the layer
        // before it.
        layer.inputs = l == 0 ? config.inputSize : hidden;
        // The file's matrix is row-major 4H x (inputs + H): a one-tap dense map.
        layer.gates.load(cursor, 4 * hidden, layer.inputs + hidden, 1, 1, 1, true);
        // The cursor moves forward with each read, so the order is fixed: gates, hidden state and
        // cell state for each layer, then the head after the last layer.
        auto const h = cursor.take(hidden);
        layer.initialHidden.assign(h.begin(), h.end());
        auto const c = cursor.take(hidden);
        layer.initialCell.assign(c.begin(), c.end());
        for (auto& column : layer.inputAndHidden)
            column.assign(static_cast<std::size_t>(layer.inputs + hidden), 0.0f);
        layer.cell.assign(static_cast<std::size_t>(hidden), 0.0f);
        layer.z.assign(static_cast<std::size_t>(4 * hidden), 0.0f);
    }
    // The views hold raw pointers into the layers' vectors, so they are made only once all layers
    // are filled. Resizing any of those vectors later would leave the pointers dangling.
    for (Layer& layer : layers)
        states.push_back({.weights = layer.gates.weightData(),
                          .bias = layer.gates.biasData(),
                          .inputs = layer.inputs,
                          .columns = {layer.inputAndHidden[0].data(), layer.inputAndHidden[1].data()},
                          .cell = layer.cell.data(),
                          .z = layer.z.data()});
    head.load(cursor, config.outChannels, hidden, 1, 1, 1, true);
}

void Lstm::allocate(int maxBlockFrames) {
    std::size_t const frames = static_cast<std::size_t>(maxBlockFrames);
    hiddenBlock.assign(frames * static_cast<std::size_t>(hidden), 0.0f);
    headOutput.assign(frames * static_cast<std::size_t>(outputChannels()), 0.0f);
}

void Lstm::restart() noexcept {
    for (Layer& layer : layers) {
        // Only column 0 needs the starting state, because current returns to 0 below. The hidden
        // part follows the inputs: with 1 input and 16 hidden values it fills elements 1 to 16.
        // Copying in place keeps the pointers in states valid.
        std::copy(layer.initialHidden.begin(), layer.initialHidden.end(),
                  layer.inputAndHidden[0].begin() + layer.inputs);
        std::copy(layer.initialCell.begin(), layer.initialCell.end(), layer.cell.begin());
    }
    current = 0;
}

void Lstm::processBlock(float const* const* input, float* const* output, int frames) noexcept {
    int const outputs = outputChannels();
    // Each frame swaps the two columns, so a block with an odd number of frames leaves the other
    // one active; the returned index must be kept for the next block.
    current = kernels->lstmFrames({.layers = states.data(),
                                   .layerCount = static_cast<int>(states.size()),
                                   .hidden = hidden,
                                   .fast = fast,
                                   .input = input,
                                   .frames = frames,
                                   .current = current,
                                   .lastHidden = hiddenBlock.data()});
    // The head looks at one frame at a time, so it runs once over the whole block.
    head.apply(*kernels, headOutput.data(), outputs, nullptr, 0, hiddenBlock.data(), hidden, frames);
    // headOutput holds the channels of a frame side by side: with 2 outputs, frame 2 sits at
    // indices 4 and 5.
    for (int t = 0; t < frames; ++t)
        for (int c = 0; c < outputs; ++c) output[c][t] = headOutput[static_cast<std::size_t>(t * outputs + c)];
}

}  // namespace kv::nam::detail
