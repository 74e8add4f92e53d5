#pragma once

#include "kv/base/JsonFwd.h"

#include <optional>
#include <string>

namespace kv::nam {

/// How a Linear network computes its convolution; every choice gives the same numbers.
enum class LinearImplementation { automatic, direct, fft };

/// The configuration of a "Linear" network: a causal FIR filter.
struct LinearConfig {
    int receptiveField = 0;  ///< taps; the first multiplies the current sample
    bool bias = false;
    int inChannels = 1;
    int outChannels = 1;
    LinearImplementation implementation = LinearImplementation::automatic;
};

/// Reads "receptive_field" and "bias" (required), "in_channels", "out_channels" (default 1)
/// and "implementation". Sizes are not range-checked here. Nothing, with `error` filled
/// when given, for a missing key or a wrong type. Any thread; only std::bad_alloc escapes.
[[nodiscard]] std::optional<LinearConfig> parseLinearConfig(json const& config, std::string* error = nullptr);

}  // namespace kv::nam
