#pragma once

#include <array>
#include <string>

#include "kv/base/JsonFwd.h"
#include "kv/tonematch/Points.h"

/// How tone-match figures are written for people and for the page. Pure; any thread.
namespace kv::tonematch {

/// "%.0f Hz" below 1000 Hz, "%.1f kHz" below 10 kHz, else "%.0f kHz": 999.9 reads
/// "1000 Hz", 1000 reads "1.0 kHz", 16000 reads "16 kHz".
std::string hertz(double hz);

/// The 55 values as a JSON array, each rounded to 0.1 (`roundToTenth`) and stored as a
/// 32-bit float; with `nullAtFloor`, values of -200 or less (unmeasured) become null.
json curve(std::array<float, pointCount> const& values, bool nullAtFloor);

}  // namespace kv::tonematch
