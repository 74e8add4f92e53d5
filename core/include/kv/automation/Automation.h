#pragma once

#include "kv/base/JsonFwd.h"
#include "kv/document/Error.h"
#include "kv/document/Operation.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

/// The session's "automation" section: up to 64 host slots, each bound to one
/// parameter of one node of one track, and up to 8 macros, each a value from 0 to 1
/// driving any number of parameters through a per-target range and curve.
///
/// Everything but `shape` reads the whole session on the main thread and never fails:
/// a missing or malformed part reads as empty. `shape` may run on the audio thread.
namespace kv::automation {

inline constexpr std::size_t maxSlots = 64;
inline constexpr std::size_t maxMacros = 8;

/// A parameter of a node of a track; the param "bypass" stands for the node's bypass.
struct Target {
    std::string track, node, param;

    friend bool operator==(Target const&, Target const&) = default;
};

struct MacroTarget {
    Target target;
    float min = 0.0f, max = 1.0f;  ///< 0..1 each; max below min runs backwards
    float curve = 0.0f;            ///< -1..1; positive bends up (fast start)
};

/// Where a target's value lives: the track and node indexes, and the pointer of the
/// value in force (the active scene's override when it has one, else the node's own).
struct Place {
    std::size_t track = 0, node = 0;
    std::string path;
};

/// The first complaint about an "automation" value, or nothing.
std::optional<Error> validate(json const& automation);

std::optional<Target> slotOf(json const& session, std::size_t slot);
std::vector<MacroTarget> macroTargetsOf(json const& session, std::size_t macro);
/// 0..1; 0 when the macro or its value is missing.
float macroValueOf(json const& session, std::size_t macro);
/// The macro's name, or "Macro N" (N counting from 1) when it has none.
std::string macroNameOf(json const& session, std::size_t macro);
std::optional<Place> placeOf(json const& session, Target const& target);

/// The operations that set macro `macro` to `value`, creating the section and any
/// missing macros before it. The value is stored as given, not clamped. A macro index
/// of `maxMacros` or more gives no operations.
std::vector<Operation> macroValueOperations(json const& session, std::size_t macro, float value);

/// Maps a macro value x (clamped to 0..1) onto a target's range: x to the power
/// 2^(-2 curve), scaled from min to max, clamped to 0..1. Curves beyond ±1 count as ±1.
/// Audio thread safe: no allocation, no locks.
float shape(float x, float min, float max, float curve) noexcept;

}  // namespace kv::automation
