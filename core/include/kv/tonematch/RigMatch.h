#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kv/base/AudioBlock.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Json.h"
#include "kv/tonematch/Match.h"

namespace kv {
class ModuleRegistry;
struct AssetLocations;
}  // namespace kv

/// Tone matching on rigs: a track's rig made ready to measure, a playing run through it
/// offline, the whole match, and the match turned into match EQ settings, the page's
/// result and an edited rig. Free functions without state; they run on the tone
/// matcher's worker thread and never touch a live engine.
namespace kv::tonematch {

/// The match EQ module and its parameters: a gain per band (dB, band order), "amount"
/// (a factor on every gain; a match writes 1) and "level" (output level, dB).
inline constexpr std::string_view moduleId = "core.eq.match";
inline constexpr std::array<std::string_view, bandCount> bandIds{
    "b31",   "b40",  "b50",  "b63",  "b80",  "b100", "b125",  "b160", "b200", "b250",
    "b315",  "b400", "b500", "b630", "b800", "b1k",  "b1k25", "b1k6", "b2k",  "b2k5",
    "b3k15", "b4k",  "b5k",  "b6k3", "b8k",  "b10k", "b12k5", "b16k"};

/// A rig ready to be measured.
struct PreparedRig {
    json rig;           ///< the track's rig without "scenes", every match EQ node bypassed
    std::string node;   ///< the first match EQ node's id; empty when there is none
    std::string after;  ///< the last active cab node's id (node order); empty when there is none
};

/// Copies `rig` (an object, else an empty one) for measuring. The registry tells which
/// modules are cabs. A node of the wrong shape (not an object, a "bypass" that is not a
/// boolean) raises the JSON library's type error.
PreparedRig prepare(json const& rig, ModuleRegistry const& registry);

/// The stereo output of `rig` for the first channel of `playing` (at most 180 s), at
/// `sampleRate`, rendered by an engine of its own in blocks of 256 frames with its latency
/// taken off. On failure nothing, with "The rig cannot play: <complaint>" or "There is no
/// playing to run through the rig." in `error`. Takes as long as the rig takes to play.
[[nodiscard]] std::optional<AudioBuffer> playThrough(json const& rig, ModuleRegistry const& registry,
                                                     AssetLocations const& locations, ConstAudioBlock playing,
                                                     double sampleRate, std::string& error);

/// The whole match: the reference (at most 600 s, every channel) and the playing's first
/// channel are analysed, the playing runs through the prepared rig, and the rig's sound
/// is compared with the reference. On failure nothing, with one sentence in `error`
/// ("The reference is silent.", "The rig's sound is silent: does the rig pass sound with
/// this playing?", ...).
[[nodiscard]] std::optional<Match> matchRig(PreparedRig const& prepared, ModuleRegistry const& registry,
                                            AssetLocations const& locations, ConstAudioBlock reference,
                                            double referenceRate, ConstAudioBlock playing, double playingRate,
                                            std::string& error);

/// The match EQ's parameters for a match: every band's gain, "amount" 1 and "level".
json paramsOf(Match const& match);

/// The result the page draws and applies: "module", "node", "after", "params",
/// "amount", "frequencies", "reference", "rig", "target", "fitted", "lowHz", "highHz",
/// "gain" and "notes".
json toJson(Match const& match, PreparedRig const& prepared);

/// A copy of `rig` with the match applied: the prepared match EQ node gets the match's
/// parameters and is switched on, or, when it is gone or there was none, a new node
/// ("match", "match-2", ...) goes after the last active cab or else before the output.
json withMatch(json const& rig, Match const& match, PreparedRig const& prepared);

}  // namespace kv::tonematch
