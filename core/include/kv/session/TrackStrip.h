#pragma once

#include <array>
#include <cstdint>

#include "kv/base/JsonFwd.h"

namespace kv::session {

/// A track's mixer strip as the engine plays it: its levels, pan, switches and input.
/// A member that is missing or of the wrong type reads as its default.
struct TrackStrip {
    float gainDb = 0.0f;       ///< as stored; NaN reads as 0
    float autoLevelDb = 0.0f;  ///< as stored; NaN reads as 0
    float pan = 0.0f;          ///< -1 (left) .. 1 (right), clamped
    bool mute = false;
    bool solo = false;
    float inputGainDb = 0.0f;  ///< 0 without an "input" object
    /// The host input channels feeding the left and right side; one listed channel
    /// feeds both, none (or a non-integer) reads as channel 0.
    std::array<std::int32_t, 2> inputChannels{0, 0};
    bool instrument = false;      ///< the track plays an instrument from MIDI
    std::int32_t midiChannel = 0;  ///< 1..16, or 0 for every channel
};

/// Reads the strip of one entry of the session's "tracks". Pure.
TrackStrip readTrackStrip(json const& track);

}  // namespace kv::session
