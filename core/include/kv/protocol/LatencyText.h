#pragma once

#include <cstdint>
#include <string>

namespace kv::protocol {

/// "64 samples (1.33 ms)": the diagnostics report's latency, the milliseconds with two
/// decimals and left out while no sample rate is known.
std::string latencyText(std::uint64_t samples, double sampleRate);

}  // namespace kv::protocol
