#pragma once

// Small capture files written by the tests, with weights chosen by hand so that every
// expected output can be worked out on paper.

#include "AudioThreadGuard.h"
#include "kv/base/Json.h"
#include "kv/nam/Builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

/// A network object as a capture file holds it.
inline json captureJson(std::string const& architecture, json config, std::vector<double> const& weights,
                        std::optional<double> sampleRate = 48000.0, std::string const& version = "0.5.4") {
    json capture = {{"version", version},
                    {"architecture", architecture},
                    {"config", std::move(config)},
                    {"weights", weights}};
    if (sampleRate) capture["sample_rate"] = *sampleRate;
    return capture;
}

/// A WaveNet layer array with the keys every array needs; tests add the rest.
inline json waveNetArray(int inputSize, int channels, std::vector<int> const& dilations, int kernelSize,
                         json activation, int headSize, bool headBias, int conditionSize = 1) {
    return {{"input_size", inputSize}, {"condition_size", conditionSize}, {"channels", channels},
            {"dilations", dilations},  {"kernel_size", kernelSize},       {"activation", std::move(activation)},
            {"head_size", headSize},   {"head_bias", headBias}};
}

inline json waveNetConfig(std::vector<json> arrays) { return {{"layers", std::move(arrays)}, {"head_scale", 1.0}}; }

/// The model a capture describes, built with exact tanh unless asked otherwise, and reset
/// for blocks of `block` frames at 48 kHz. Fails the test when nothing is built.
inline std::unique_ptr<nam::Dsp> buildCapture(json const& capture, int block = 64, bool prewarm = false,
                                              bool fastTanh = false) {
    std::string error;
    auto data = nam::dspDataFromJson(capture, &error);
    EXPECT_TRUE(data) << error;
    if (!data) return nullptr;
    auto built = nam::buildDsp(*data, {.prewarmOnReset = prewarm, .fastTanh = fastTanh});
    EXPECT_TRUE(built.model) << built.error;
    if (built.model) built.model->reset(48000.0, block);
    return std::move(built.model);
}

/// Why a capture cannot be built, or empty when it can.
inline std::string buildError(json const& capture) {
    std::string error;
    auto data = nam::dspDataFromJson(capture, &error);
    if (!data) return error;
    return nam::buildDsp(*data, {.prewarmOnReset = false, .fastTanh = false}).error;
}

/// Mono input through the model in blocks, on a guarded "audio thread".
inline std::vector<float> render(nam::Dsp& model, std::vector<float> const& input, int block) {
    std::vector<float> output(input.size());
    AudioThreadScope audio("Dsp::process");
    for (std::size_t done = 0; done < input.size();) {
        int const n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), input.size() - done));
        float const* in = input.data() + done;
        float* out = output.data() + done;
        model.process(&in, &out, n);
        done += static_cast<std::size_t>(n);
    }
    return output;
}

}  // namespace kv::test
