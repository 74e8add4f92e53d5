#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kv/base/Json.h"

/// One take: a piece of playing kept on disk as a folder with di.wav, usually
/// processed.wav, and take.json, the record below. Plain values and pure functions: any
/// thread.
namespace kv::record {

/// How a take was made.
enum class TakeKind : int {
    recorded = 0,  ///< recorded on request
    captured = 1,  ///< kept by the riff catcher from the last seconds played
    reamped = 2,   ///< rendered from another take's DI through the current rig
    imported = 3,  ///< imported from an audio file
};

/// "recorded", "captured", "reamped" or "imported"; any other value gives "recorded".
std::string_view nameOf(TakeKind kind) noexcept;

/// A take's record. Every field but `id` is kept in take.json; the defaults are what a
/// missing key reads as.
struct Take {
    std::string id;                ///< the take's folder name; empty until it has a folder
    std::string name;              ///< shown to the user, UTF-8
    TakeKind kind = TakeKind::recorded;
    double created = 0.0;          ///< seconds since 1970-01-01 00:00 UTC, with the fraction
    double sampleRate = 48000.0;   ///< Hz, of both audio files
    std::uint64_t frames = 0;      ///< length of the audio
    std::size_t inputs = 1;        ///< channels of di.wav; 0 when there is no di.wav
    std::size_t latency = 0;       ///< frames processed.wav was shifted by to line up with di.wav
    std::uint64_t dropped = 0;     ///< frames lost while recording, written as silence
    std::string from;              ///< the id of the take this one was made from, or empty
    json rig;                      ///< the session's preset document when made, or null

    friend bool operator==(Take const&, Take const&) = default;
};

/// take.json's object: the ten keys "created", "dropped", "frames", "from", "inputs",
/// "kind", "latency", "name", "rig" and "sampleRate" (never the id). The rates and times
/// are written as floating-point numbers (48000.0), the counts as unsigned integers.
json toJson(Take const& take);

/// The take in a take.json object, with an empty id, or nothing when the record is
/// refused: not an object; a key of the wrong type ("name" and "from" take strings, the
/// six number fields numbers, "kind" one of the four names exactly); a "sampleRate"
/// that is not a finite number above 0, or a "created" that is not finite; a count that
/// is negative, not finite or beyond its field's range (a fraction in a count is cut).
/// Missing keys take the defaults; unknown keys are ignored. Never throws.
std::optional<Take> takeFromJson(json const& value);

}  // namespace kv::record
