/*
 * Turns one track's JSON into a TrackStrip of plain values. Missing or unusable members get
 * defaults instead of errors, and instrumentOf and midiChannelOf supply the instrument and MIDI
 * values.
 */
#include "kv/session/TrackStrip.h"

#include <algorithm>
#include <cmath>

#include "SectionReader.h"
#include "kv/session/TrackEdits.h"

namespace kv::session {

namespace {

/// A level member in dB: a number as a float, else (and for NaN) 0.
float decibelsOf(json const& object, std::string_view key) {
    float const value = jsonRead::floatOr(object, key, 0.0f);
    return std::isnan(value) ? 0.0f : value;
}

}  // namespace

TrackStrip readTrackStrip(json const& track) {
    detail::SectionReader const entry{track};
    TrackStrip strip;
    strip.gainDb = decibelsOf(track, "gain");
    strip.autoLevelDb = decibelsOf(track, "autoLevel");
    // decibelsOf is used here for its NaN handling: std::clamp would let a NaN through.
    strip.pan = std::clamp(decibelsOf(track, "pan"), -1.0f, 1.0f);
    strip.mute = entry.flag("mute", false);
    strip.solo = entry.flag("solo", false);
    json const* input = jsonRead::find(track, "input");
    bool const hasInput = input != nullptr && input->is_object();
    strip.inputGainDb = hasInput ? decibelsOf(*input, "gain") : 0.0f;
    if (json const* channels = hasInput ? jsonRead::find(*input, "channels") : nullptr;
        channels != nullptr && channels->is_array()) {
        // Gives the fallback for a missing entry or one that is not a whole 32-bit number, so the
        // cast can't lose digits.
        auto channelAt = [&](std::size_t i, std::int32_t fallback) {
            if (i >= channels->size() || !jsonRead::isWholeIn((*channels)[i], INT32_MIN, INT32_MAX))
                return fallback;
            return static_cast<std::int32_t>((*channels)[i].get<std::int64_t>());
        };
        strip.inputChannels[0] = channelAt(0, 0);
        // A single channel feeds both sides: [3] gives 3 and 3, [2, 5] gives 2 and 5.
        strip.inputChannels[1] = channelAt(1, strip.inputChannels[0]);
    }
    strip.instrument = instrumentOf(track) != nullptr;
    strip.midiChannel = midiChannelOf(track);
    return strip;
}

}  // namespace kv::session
