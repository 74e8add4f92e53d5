#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "kv/base/JsonFwd.h"

namespace kv::session {

/// The session's "transport" section as the engine plays it: tempo and metre, the
/// metronome, the drum machine and the speed trainer. Every value is clamped to its
/// range here; a member that is missing or of the wrong type reads as its default.
struct TransportValues {
    float tempo = 120.0f;  ///< beats per minute, 20..300
    std::int32_t numerator = 4;    ///< 1..16
    std::int32_t denominator = 4;  ///< 1, 2, 4, 8 or 16; anything else reads as 4

    struct Metronome {
        bool on = false;
        float volumeDb = -12.0f;  ///< -60..0
        std::int32_t subdivision = 1;  ///< 1..4
        bool accent = true;
        std::int32_t countInBars = 0;  ///< 0..4
    } metronome;

    struct Drums {
        bool on = false;
        float volumeDb = -12.0f;  ///< -60..0
        std::int32_t fill = 4;    ///< 0..16
        std::string kit;          ///< the kit's id as written; the drum kit maps it to a number
        /// Kick, snare, hats, toms and cymbals, in dB, -60..6 (-60 is silence).
        std::array<float, 5> levelsDb{};
        std::string pattern;  ///< the pattern file's path; empty: none
    } drums;

    struct Trainer {
        bool on = false;
        bool speedMode = false;  ///< "drive": "backing" drives the backing track's speed
        /// Tempo in bpm (20..300), or speed in percent (50..150) in speed mode.
        float start = 80.0f;
        float target = 120.0f;
        float step = 5.0f;  ///< 0.5..50 (1..50 in speed mode)
        std::int32_t every = 4;  ///< bars, 1..64
        bool climb = false;      ///< "after": "climb"
        std::int32_t back = 2;   ///< 1..16
    } trainer;
};

/// Reads "transport" from the whole session. Pure.
TransportValues readTransport(json const& session);

}  // namespace kv::session
