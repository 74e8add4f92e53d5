/*
 * Words a sample count for display, adding milliseconds only when the rate is above zero: 480 at
 * 48000 gives "480 samples (10.00 ms)".
 */
#include "kv/protocol/LatencyText.h"

#include <cstdio>

namespace kv::protocol {

std::string latencyText(std::uint64_t samples, double sampleRate) {
    std::string text = std::to_string(samples) + " samples";
    if (sampleRate > 0.0) {
        char milliseconds[64];
        std::snprintf(milliseconds, sizeof milliseconds, " (%.2f ms)", static_cast<double>(samples) * 1000.0 / sampleRate);
        text += milliseconds;
    }
    return text;
}

}  // namespace kv::protocol
