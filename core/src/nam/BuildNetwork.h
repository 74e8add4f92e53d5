#pragma once

// The builder's internal entry points, shared by the architectures that nest networks.

#include <memory>
#include <optional>

#include "Kernels.h"
#include "kv/nam/Dsp.h"
#include "kv/nam/DspData.h"

namespace kv::nam::detail {

/// What the builder records on every model.
struct ModelFacts {
    double expectedSampleRate = -1.0;
    std::optional<double> loudness;
    std::optional<float> inputLevelDbu;
    std::optional<float> outputLevelDbu;
};

/// Builds a network from its data; throws ModelError. Nested networks are built without
/// prewarm on reset: their parent prewarms them through itself.
std::unique_ptr<Dsp> buildNetwork(DspData const& data, BuildChoices const& choices);

/// Reads a nested network object and builds it; throws ModelError.
std::unique_ptr<Dsp> buildNested(json const& network, BuildChoices const& choices);

}  // namespace kv::nam::detail
