#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kv/base/Json.h"

// Captures built in code, in the shapes real ones come in, with seeded random weights
// (the speed does not depend on their values), so that no capture files are needed.

namespace kv::bench {

/// The rate the captures say they were trained at.
constexpr double sampleRate = 48000.0;

inline json randomWeights(std::size_t count, double scale, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> uniform(-scale, scale);
    std::vector<double> weights(count);
    for (double& w : weights) w = uniform(generator);
    return weights;
}

inline json capture(std::string const& architecture, json config, std::size_t weightCount, double scale) {
    return {{"version", "0.5.4"},
            {"architecture", architecture},
            {"config", std::move(config)},
            {"weights", randomWeights(weightCount, scale, 20261216)},
            {"sample_rate", sampleRate}};
}

// A layer array of a plain WaveNet: kernel 3, Tanh, no gating, layer 1x1 on, head 1x1 off.
struct ArrayShape {
    int input, channels, head;
    bool headBias;
    std::vector<int> dilations;
};

inline json waveNet(std::vector<ArrayShape> const& arrays) {
    json layers = json::array();
    std::size_t count = 1;  // the head scale
    for (ArrayShape const& a : arrays) {
        layers.push_back({{"input_size", a.input},
                          {"condition_size", 1},
                          {"channels", a.channels},
                          {"dilations", a.dilations},
                          {"kernel_size", 3},
                          {"activation", "Tanh"},
                          {"gated", false},
                          {"head_size", a.head},
                          {"head_bias", a.headBias}});
        std::size_t const c = static_cast<std::size_t>(a.channels);
        std::size_t const perLayer = 3 * c * c + c + c + c * c + c;  // conv, mixin, layer 1x1
        count += static_cast<std::size_t>(a.input) * c + a.dilations.size() * perLayer +
                 c * static_cast<std::size_t>(a.head) + (a.headBias ? static_cast<std::size_t>(a.head) : 0);
    }
    return capture("WaveNet", {{"layers", layers}, {"head_scale", 0.02}}, count, 0.2);
}

inline json standardWaveNet() {
    std::vector<int> const d{1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
    return waveNet({{1, 16, 8, false, d}, {16, 8, 1, true, d}});
}

inline json featherWaveNet() {
    return waveNet({{1, 8, 4, false, {1, 2, 4, 8, 16, 32, 64}},
                    {8, 4, 1, true, {128, 256, 512, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512}}});
}

inline json lstm(int layers, int hidden) {
    int const in = 1, out = 1;
    std::size_t const count = static_cast<std::size_t>(
        hidden * (4 * in + 4 * hidden + 6) + (layers - 1) * hidden * (8 * hidden + 6) + out * (hidden + 1));
    return capture("LSTM", {{"num_layers", layers}, {"input_size", in}, {"hidden_size", hidden}}, count,
                   0.25);
}

inline json lstm2x16() {
    return lstm(2, 16);
}

inline json lstm1x3() {
    return lstm(1, 3);
}

inline json linear4() {
    return capture("Linear", {{"receptive_field", 4}, {"bias", true}}, 5, 0.5);
}

}  // namespace kv::bench
