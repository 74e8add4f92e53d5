#pragma once

#include "kv/base/JsonFwd.h"

#include <optional>
#include <string>

namespace kv::nam {

/// The configuration of an "LSTM" network: stacked LSTM layers and a dense output head.
struct LstmConfig {
    int numLayers = 0;
    int inputSize = 0;
    int hiddenSize = 0;
    int inChannels = 1;
    int outChannels = 1;
};

/// Reads "num_layers", "input_size", "hidden_size" (required), "in_channels" and
/// "out_channels" (default 1). Sizes are not range-checked here. Nothing, with `error`
/// filled when given, for a missing key or a wrong type. Any thread; only std::bad_alloc
/// escapes.
[[nodiscard]] std::optional<LstmConfig> parseLstmConfig(json const& config, std::string* error = nullptr);

}  // namespace kv::nam
