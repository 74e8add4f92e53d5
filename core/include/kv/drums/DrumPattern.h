#pragma once

#include "kv/base/JsonFwd.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::drums {

/// The drum machine's eleven lanes, in lane order.
enum class Drum : std::int32_t { kick, snare, rim, clap, hat, openHat, ride, crash, tomHigh, tomMid, tomLow };

inline constexpr std::size_t drumCount = 11;

/// The lane names, which are also the lane keys of a groove file, in lane order.
inline constexpr std::array<std::string_view, drumCount> drumNames{
    "kick", "snare", "rim", "clap", "hat", "openHat", "ride", "crash", "tomHigh", "tomMid", "tomLow"};

/// One step: a velocity per lane in lane order (0 no hit, 1 a full hit).
using Step = std::array<float, drumCount>;
/// One bar: exactly `steps` steps of its groove.
using Bar = std::vector<Step>;

struct TimeSignature {
    std::int32_t numerator = 4;
    std::int32_t denominator = 4;
    friend bool operator==(TimeSignature const&, TimeSignature const&) = default;
};

/// A drum groove: one to sixteen bars for the eleven lanes, an optional fill bar and an
/// optional landing bar added after each fill. A plain value: the engine copies it on
/// the main thread and hands the copy to the audio thread, where the sequencing
/// queries below run (they neither allocate nor throw).
struct DrumPattern {
    std::string name;       ///< never empty in a groove that was read
    std::string style;      ///< may be empty; "Imported" for grooves made from MIDI files
    TimeSignature timeSignature;
    std::int32_t steps = 16;  ///< per bar, 1 to 64
    double swing = 0.5;       ///< where the odd steps fall: 0.5 straight to 0.75 dotted
    std::vector<Bar> bars;    ///< never empty in a usable groove
    std::optional<Bar> fill;
    std::optional<Bar> afterFill;

    friend bool operator==(DrumPattern const&, DrumPattern const&) = default;

    /// Reads a "korvel-drums" groove object; on failure returns nothing and sets `error`.
    /// A "format", "name" or "style" of a type other than text throws the JSON library's
    /// type error (the asset kind turns that into its damaged-file message).
    static std::optional<DrumPattern> fromJson(json const& value, std::string& error);
    /// The groove as a file object; "description" only when the text is not empty.
    json toJson(std::string const& description = {}) const;
    /// The meter line: "Rock, 4/4", or "6/8" without a style.
    std::string describe() const;

    // Sequencing, for any thread (the drum player calls them on the audio thread).
    // `bar` counts whole bars from beat 0 (negative bars wrap from the end);
    // `fillEvery` is the player's fill setting, 0 for never.

    /// The bar to play as bar number `bar`: the fill as the last of every `fillEvery`
    /// bars (replacing, not shifting, the cycle), else bars[bar mod count].
    Bar const& barAt(std::int64_t bar, std::int32_t fillEvery) const noexcept;
    bool isFill(std::int64_t bar, std::int32_t fillEvery) const noexcept;
    /// The landing bar to add in the bar right after a fill, or null.
    Bar const* landingAt(std::int64_t bar, std::int32_t fillEvery) const noexcept;
    /// A step's time from the start of its bar in quarter-note beats, odd steps swung.
    double stepPosition(std::int32_t step) const noexcept;

    /// The landing bar a groove gets when its file names none: a full-velocity crash on
    /// the first step.
    static Bar defaultLanding(std::int32_t steps);
};

}  // namespace kv::drums
