#pragma once

#include <optional>
#include <string>

#include "kv/base/JsonFwd.h"

namespace kv::audio {

/// What the guided setup learned about the player's rig; an empty record (every optional
/// absent, guard 0) is a rig never calibrated. Shared with the plug-in through
/// calibration.json, so its reader takes outside input: it never fails and never throws.
/// A plain value; main thread.
struct Calibration {
    std::optional<std::string> input;   ///< input device the guitar is plugged into
    std::optional<int> channel;         ///< 0-based channel of that device, at least 0
    std::optional<int> bufferSize;      ///< frames, above 0
    std::optional<float> peakDb;        ///< peak of the measured playing
    std::optional<float> trimDb;        ///< trim that levels the playing, -24..24
    std::optional<float> noiseFloorDb;  ///< noise floor of the quiet input
    std::optional<float> gateDb;        ///< gate threshold from the noise, -90..-20
    std::optional<int> humHz;           ///< mains hum: 0 (none), 50 or 60
    float guardDb = 0.0f;               ///< the input guard's correction, -30..0

    /// All nine keys; absent fields as null.
    json toJson() const;
    /// Each key on its own: a wrongly typed, non-finite or out-of-range value is absent
    /// (trim, gate and guard are clamped instead); a non-object is the empty record.
    static Calibration fromJson(json const& value);

    bool operator==(Calibration const&) const = default;
};

}  // namespace kv::audio
