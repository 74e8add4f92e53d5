#pragma once

#include "../nam/CaptureJson.h"
#include "kv/capture/CaptureAsset.h"
#include "kv/capture/NeuralCapture.h"

#include <string>

namespace kv::test {

inline Decoded decodeText(std::string const& text) {
    auto const* bytes = reinterpret_cast<std::byte const*>(text.data());
    return capture::decodeCapture({bytes, text.size()}, DecodeContext{});
}

/// The decoder's error for a capture, or empty when it made an asset.
inline std::string decodeError(json const& capture) {
    Decoded const decoded = decodeText(capture.dump());
    EXPECT_EQ(decoded.asset == nullptr, !decoded.error.empty());
    return decoded.error;
}

inline std::optional<AssetSummary> summaryOf(json const& capture) {
    std::string const text = capture.dump();
    return capture::summariseCapture({reinterpret_cast<std::byte const*>(text.data()), text.size()});
}

/// One array, one layer, one channel, kernel 1: y = s h act(w r x + b + m x) with weights
/// {r, w, b, m, 1x1, 1x1 bias, h, s}.
inline json tinyWaveNet(std::vector<double> const& weights = {1, 1, 0, 0, 1, 0, 1, 1},
                        std::optional<double> rate = 48000.0, json activation = "Hardtanh") {
    return captureJson("WaveNet", waveNetConfig({waveNetArray(1, 1, {1}, 1, std::move(activation), 1, false)}), weights,
                       rate);
}

}  // namespace kv::test
