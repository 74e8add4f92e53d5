#include "Lstm.h"

#include "Activate.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace kv::nam::detail {

namespace {

inline float exactTanh(float x) noexcept { return std::tanh(x); }

/// One frame's cell and hidden update from the gate inputs z (rows i, f, g, o: input,
/// forget, cell candidate, output), all from the state before this frame. The gate
/// functions are template arguments, so that the choice between the fast and the exact
/// ones is made once per layer and frame rather than at every value.
template <float (*gateSigmoid)(float) noexcept, float (*gateTanh)(float) noexcept>
void updateCell(float const* z, float* cell, float* state, std::size_t h) noexcept {
    for (std::size_t r = 0; r < h; ++r) {
        float const i = gateSigmoid(z[r]);
        float const f = gateSigmoid(z[h + r]);
        float const g = gateTanh(z[2 * h + r]);
        float const o = gateSigmoid(z[3 * h + r]);
        cell[r] = f * cell[r] + i * g;
        state[r] = o * gateTanh(cell[r]);
    }
}

}  // namespace

Lstm::Lstm(LstmConfig const& config, WeightCursor& cursor, bool fastTanh, double expectedSampleRate)
    : Dsp(config.inChannels, config.outChannels), hidden(config.hiddenSize), fast(fastTanh) {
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
        layer.inputs = l == 0 ? config.inputSize : hidden;
        // The file's matrix is row-major 4H x (inputs + H): a one-tap dense map.
        layer.gates.load(cursor, 4 * hidden, layer.inputs + hidden, 1, 1, 1, true);
        auto const h = cursor.take(hidden);
        layer.initialHidden.assign(h.begin(), h.end());
        auto const c = cursor.take(hidden);
        layer.initialCell.assign(c.begin(), c.end());
        layer.inputAndHidden.assign(static_cast<std::size_t>(layer.inputs + hidden), 0.0f);
        layer.cell.assign(static_cast<std::size_t>(hidden), 0.0f);
        layer.z.assign(static_cast<std::size_t>(4 * hidden), 0.0f);
    }
    head.load(cursor, config.outChannels, hidden, 1, 1, 1, true);
    headOutput.assign(static_cast<std::size_t>(config.outChannels), 0.0f);
}

void Lstm::allocate(int) {}

void Lstm::restart() noexcept {
    for (Layer& layer : layers) {
        std::copy(layer.initialHidden.begin(), layer.initialHidden.end(), layer.inputAndHidden.begin() + layer.inputs);
        std::copy(layer.initialCell.begin(), layer.initialCell.end(), layer.cell.begin());
    }
}

void Lstm::processBlock(float const* const* input, float* const* output, int frames) noexcept {
    int const inputs = inputChannels(), outputs = outputChannels();
    std::size_t const h = static_cast<std::size_t>(hidden);
    for (int t = 0; t < frames; ++t) {
        float* x = layers.front().inputAndHidden.data();
        for (int c = 0; c < inputs; ++c) x[c] = input[c][t];
        for (std::size_t l = 0; l < layers.size(); ++l) {
            Layer& layer = layers[l];
            float* z = layer.z.data();
            layer.gates.apply(z, 4 * hidden, nullptr, 0, layer.inputAndHidden.data(), layer.inputs + hidden, 1);
            float* state = layer.inputAndHidden.data() + layer.inputs;
            float* cell = layer.cell.data();
            if (fast)
                updateCell<fastSigmoid, fastTanh>(z, cell, state, h);
            else
                updateCell<sigmoid, exactTanh>(z, cell, state, h);
            if (l + 1 < layers.size()) std::copy(state, state + h, layers[l + 1].inputAndHidden.begin());
        }
        float const* last = layers.back().inputAndHidden.data() + layers.back().inputs;
        head.apply(headOutput.data(), outputs, nullptr, 0, last, hidden, 1);
        for (int c = 0; c < outputs; ++c) output[c][t] = headOutput[static_cast<std::size_t>(c)];
    }
}

}  // namespace kv::nam::detail
