/*
 * Formats a frequency as short text and a fixed-size curve as a JSON array of values rounded to
 * tenths.
 */
#include "kv/tonematch/Text.h"

#include <cstdio>

#include "kv/base/Json.h"

namespace kv::tonematch {

std::string hertz(double hz) {
    char text[32];
    // 440 gives "440 Hz", 2500 gives "2.5 kHz" and 12000 gives "12 kHz".
    if (hz < 1000.0)
        std::snprintf(text, sizeof text, "%.0f Hz", hz);
    else if (hz < 10000.0)
        std::snprintf(text, sizeof text, "%.1f kHz", hz / 1000.0);
    else
        std::snprintf(text, sizeof text, "%.0f kHz", hz / 1000.0);
    return text;
}

json curve(std::array<float, pointCount> const& values, bool nullAtFloor) {
    json out = json::array();
    for (float value : values) {
        // Values at or below the floor count as missing, not quiet.
        if (nullAtFloor && value <= unmeasuredDb)
            out.push_back(nullptr);
        else
            out.push_back(static_cast<float>(roundToTenth(value)));
    }
    return out;
}

}  // namespace kv::tonematch
