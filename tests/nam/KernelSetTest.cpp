#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "CaptureJson.h"
#include "kv/nam/Activation.h"
#include "kv/nam/Builder.h"

// The two kernel sets (the processor's and the x86-64 baseline) on shapes the shared
// captures do not have: widths that fill no whole vector, fixed-size LSTM steps of every
// width, and the general ones beyond.

namespace {

using kv::json;
using kv::test::captureJson;
using kv::test::render;

std::vector<double> randomWeights(std::size_t count, std::uint32_t seed, double scale) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> uniform(-scale, scale);
    std::vector<double> weights(count);
    for (double& w : weights) w = uniform(generator);
    return weights;
}

std::vector<float> testSignal(std::size_t frames) {
    std::vector<float> input(frames);
    for (std::size_t i = 0; i < frames; ++i)
        input[i] = static_cast<float>(0.6 * std::sin(0.05 * static_cast<double>(i)) +
                                      0.2 * std::sin(0.31 * static_cast<double>(i)));
    return input;
}

std::vector<float> play(json const& capture, kv::nam::Instructions instructions, int block) {
    std::string error;
    auto data = kv::nam::dspDataFromJson(capture, &error);
    EXPECT_TRUE(data) << error;
    if (!data) return {};
    auto built =
        kv::nam::buildDsp(*data, {.prewarmOnReset = false, .fastTanh = true, .instructions = instructions});
    EXPECT_TRUE(built.model) << built.error;
    if (!built.model) return {};
    built.model->reset(48000.0, block);
    return render(*built.model, testSignal(700), block);
}

// The LSTM written out value by value, summing each gate input as the captures expect:
// the products in column order from zero, then the bias.
std::vector<float> plainLstm(std::vector<double> const& weights, int layers, int hidden,
                             std::vector<float> const& input) {
    struct Layer {
        int inputs;
        std::vector<float> w, b, h, c;
    };
    std::size_t at = 0;
    auto take = [&](std::size_t n) {
        std::vector<float> v(weights.begin() + static_cast<std::ptrdiff_t>(at),
                             weights.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return v;
    };
    std::size_t const h = static_cast<std::size_t>(hidden);
    std::vector<Layer> stack;
    for (int l = 0; l < layers; ++l) {
        Layer layer;
        layer.inputs = l == 0 ? 1 : hidden;
        layer.w = take(4 * h * (static_cast<std::size_t>(layer.inputs) + h));
        layer.b = take(4 * h);
        layer.h = take(h);
        layer.c = take(h);
        stack.push_back(std::move(layer));
    }
    std::vector<float> const head = take(h);
    float const headBias = take(1)[0];

    std::vector<float> output;
    for (float const x : input) {
        std::vector<float> in{x};
        for (Layer& layer : stack) {
            std::vector<float> column = in;
            column.insert(column.end(), layer.h.begin(), layer.h.end());
            std::vector<float> z(4 * h);
            for (std::size_t r = 0; r < 4 * h; ++r) {
                float sum = 0.0f;
                for (std::size_t j = 0; j < column.size(); ++j)
                    sum += layer.w[r * column.size() + j] * column[j];
                z[r] = sum + layer.b[r];
            }
            for (std::size_t r = 0; r < h; ++r) {
                float const i = kv::nam::fastSigmoid(z[r]), f = kv::nam::fastSigmoid(z[h + r]);
                float const g = kv::nam::fastTanh(z[2 * h + r]), o = kv::nam::fastSigmoid(z[3 * h + r]);
                layer.c[r] = f * layer.c[r] + i * g;
                layer.h[r] = o * kv::nam::fastTanh(layer.c[r]);
            }
            in = layer.h;
        }
        float sum = 0.0f;
        for (std::size_t r = 0; r < h; ++r) sum += head[r] * in[r];
        output.push_back(sum + headBias);
    }
    return output;
}

/// A test name for a kernel choice; the set that actually ran depends on the processor.
std::string setName(kv::nam::Instructions set) {
    return set == kv::nam::Instructions::sse2 ? "sse2" : set == kv::nam::Instructions::avx2 ? "avx2" : "auto";
}

class KernelSets : public testing::TestWithParam<kv::nam::Instructions> {};

/// Plays a capture on every set at blocks that fill no whole vector, and some that do.
void expectSameBitsOnEach(json const& capture) {
    for (int const block : {1, 64, 333}) {
        SCOPED_TRACE("block " + std::to_string(block));
        auto const baseline = play(capture, kv::nam::Instructions::sse2, block);
        for (auto const set : {kv::nam::Instructions::automatic, kv::nam::Instructions::avx2}) {
            SCOPED_TRACE(setName(set));
            auto const wide = play(capture, set, block);
            ASSERT_EQ(wide.size(), baseline.size());
            for (std::size_t i = 0; i < wide.size(); ++i) ASSERT_EQ(wide[i], baseline[i]) << "at frame " << i;
        }
    }
}

// Fixed-size steps for the usual widths, the general step for the rest: each must give
// the plain sums' bits, on both sets.
TEST_P(KernelSets, LstmStepsGiveThePlainSumsBits) {
    // Two and three layers: the layers run side by side in a wavefront, in pairs where
    // the width allows, with a layer left over in three.
    for (auto const& [hidden, layers] : {std::pair{1, 2},
                                         {3, 2},
                                         {8, 2},
                                         {12, 2},
                                         {16, 2},
                                         {20, 2},
                                         {24, 2},
                                         {28, 2},
                                         {32, 2},
                                         {36, 2},
                                         {8, 3},
                                         {16, 3},
                                         {24, 3}}) {
        SCOPED_TRACE("hidden " + std::to_string(hidden) + ", layers " + std::to_string(layers));
        std::size_t const h = static_cast<std::size_t>(hidden);
        std::size_t const count =
            h * (4 + 4 * h + 6) + static_cast<std::size_t>(layers - 1) * h * (8 * h + 6) + h + 1;
        auto const weights = randomWeights(count, static_cast<std::uint32_t>(hidden), 0.4);
        json const capture = captureJson(
            "LSTM", {{"num_layers", layers}, {"input_size", 1}, {"hidden_size", hidden}}, weights);
        auto const expected = plainLstm(weights, layers, hidden, testSignal(700));
        for (int const block : {1, 64, 333}) {
            SCOPED_TRACE("block " + std::to_string(block));
            auto const output = play(capture, GetParam(), block);
            ASSERT_EQ(output.size(), expected.size());
            for (std::size_t i = 0; i < output.size(); ++i)
                ASSERT_EQ(output[i], expected[i]) << "at frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Nam, KernelSets,
                         testing::Values(kv::nam::Instructions::automatic, kv::nam::Instructions::avx2,
                                         kv::nam::Instructions::sse2),
                         [](auto const& info) { return setName(info.param); });

// The wide kernels round every product as the baseline does and add in the same order,
// so a WaveNet plays the same bits on each, whatever its widths leave over after whole
// vectors.
TEST(KernelSets, WaveNetPlaysTheSameBitsOnEach) {
    for (int const channels : {1, 3, 5, 12, 20, 40, 72}) {
        SCOPED_TRACE("channels " + std::to_string(channels));
        std::size_t const c = static_cast<std::size_t>(channels), head = 1;
        std::vector<int> const dilations{1, 3, 7};
        json const array =
            kv::test::waveNetArray(1, channels, dilations, 3, "Tanh", static_cast<int>(head), true);
        std::size_t const count =
            c + dilations.size() * (3 * c * c + c + c + c * c + c) + c * head + head + 1;
        json const capture = captureJson("WaveNet", kv::test::waveNetConfig({array}),
                                         randomWeights(count, static_cast<std::uint32_t>(channels), 0.3));
        expectSameBitsOnEach(capture);
    }
}

// The wide sets hold each output's taps in a register; the baseline adds tap by tap
// across the block. Both keep every sum in tap order.
TEST(KernelSets, LinearPlaysTheSameBitsOnEach) {
    for (int const taps : {1, 4, 17, 130}) {
        SCOPED_TRACE("taps " + std::to_string(taps));
        json const capture = captureJson(
            "Linear", {{"receptive_field", taps}, {"bias", true}},
            randomWeights(static_cast<std::size_t>(taps) + 1, static_cast<std::uint32_t>(taps), 0.5));
        expectSameBitsOnEach(capture);
    }
}

}  // namespace
