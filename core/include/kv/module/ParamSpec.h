#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kv {

/// How a parameter's value is read. The numbers are stable: native modules pass them.
enum class ParamKind : std::uint32_t { continuous = 0, integer = 1, toggle = 2, choice = 3 };

/// How a normalised 0..1 position (a host slider, a MIDI controller) maps to the range.
enum class ParamMapping : std::uint32_t { linear = 0, logarithmic = 1, skewed = 2 };

/// Display unit. Shared with module readings.
enum class ParamUnit : std::uint32_t {
    none = 0,
    decibels = 1,
    hertz = 2,
    milliseconds = 3,
    seconds = 4,
    percent = 5,
    semitones = 6,
    cents = 7,
    beatsPerMinute = 8,
    ratio = 9,
};

/// Seven switches of a parameter, in their fixed order.
struct ParamFlags {
    /// Hosts, macros and MIDI mappings may drive it. On by default, as for most knobs.
    bool automatable = true;
    bool hidden = false;
    bool tempoSyncable = false;
    /// Its value is read when the module builds what it plays from an asset: setting it
    /// makes the engine ask the instance to rebuild (throttled to one rebuild per 40 ms).
    bool shapesAssets = false;
    /// A button: only rises of the value through 0.5 count, as presses.
    bool momentary = false;
    /// Carries the player's noise floor, set from outside the module.
    bool followsNoiseFloor = false;
    /// Carries the player's mains frequency, set from outside the module.
    bool followsMainsHum = false;

    bool operator==(ParamFlags const&) const = default;
};

/// The fixed description of one parameter. Owns nothing: a built-in module's texts and
/// choice labels are static data; other producers keep them alive through their holder.
/// Every field has a default, so a module names only what it needs with designated
/// initialisers (in field order):
///
///     FloatParam drive{{.id = "drive", .name = "Drive", .max = 10, .defaultValue = 5,
///                       .smoothingSeconds = 0.02}};
struct ParamSpec {
    std::string_view id = {};    ///< stable identifier for sessions, presets, mappings
    std::string_view name = {};  ///< display name
    ParamKind kind = ParamKind::continuous;
    float min = 0.0f;
    float max = 1.0f;
    float step = 0.0f;  ///< values snap to min + k × step when above 0; 0 = no snapping
    ParamMapping mapping = ParamMapping::linear;
    float skew = 1.0f;  ///< exponent of the skewed mapping; 1 for the others
    float defaultValue = 0.0f;
    ParamUnit unit = ParamUnit::none;
    std::span<std::string_view const> choices = {};  ///< a choice's labels in value order
    double smoothingSeconds = 0.0;                   ///< ramp time of changes; 0 = at once
    ParamFlags flags = {};
    std::int32_t decimals = -1;   ///< display decimals; -1 = not set
    std::string_view group = {};  ///< display group; empty = none
};

}  // namespace kv
