#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kv/base/JsonFwd.h"

/// Lookups of members of JSON objects that never throw and report nothing. Callers
/// chain them to walk optional structure without checks, for example a track's "rig"
/// with object() and then its "nodes" with array(). Reentrant.
namespace kv::jsonRead {

/// The member's value, or null when `value` is not an object or lacks the key.
json const* find(json const& value, std::string_view key) noexcept;
/// The member when it is an object, else a shared empty object (read-only).
json const& object(json const& value, std::string_view key) noexcept;
/// The member when it is an array, else a shared empty array (read-only).
json const& array(json const& value, std::string_view key) noexcept;

/// The member when it is a string, else the empty text.
std::string text(json const& value, std::string_view key);
/// Whether `value` is present and a string equal to `text`.
bool isText(json const* value, std::string_view text) noexcept;

/// Whether `value` is a JSON integer (signed or unsigned) from low to high, both
/// included; a number with a fraction part in the text (1.0 too) is not one.
bool isWholeIn(json const& value, std::int64_t low, std::int64_t high) noexcept;

/// The member as a float when it is a number (magnitudes past the float range become the
/// largest float, so a hostile file cannot make the conversion undefined), else fallback.
float floatOr(json const& value, std::string_view key, float fallback) noexcept;
/// Whether the member is absent, or a number from lower to upper (both included).
bool absentOrNumberWithin(json const& value, std::string_view key, double lower, double upper) noexcept;

}  // namespace kv::jsonRead
