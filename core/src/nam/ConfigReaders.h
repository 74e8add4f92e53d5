#pragma once

// The throwing forms of the public configuration readers, for the builder.

#include "Kernels.h"
#include "kv/nam/LinearConfig.h"
#include "kv/nam/LstmConfig.h"
#include "kv/nam/WaveNetConfig.h"

namespace kv::nam::detail {

LinearConfig readLinearConfig(json const& config);
LstmConfig readLstmConfig(json const& config);
/// `choices` apply to the condition network that reading builds.
WaveNetConfig readWaveNetConfig(json const& config, double expectedSampleRate, BuildChoices const& choices);

}  // namespace kv::nam::detail
