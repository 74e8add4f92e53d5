#pragma once

// The argument readers every request of the endpoint shares.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/base/Json.h"
#include "kv/protocol/Reply.h"

namespace kv::protocol::detail {

/// The refusal of a "track" argument that `trackOf` could not read.
inline constexpr std::string_view trackComplaint = "'track' must be a whole number";

/// The optional "track": 0 when the argument is no object or has none; the number when
/// it is a JSON integer of 0 or more; nothing for any other value (1.0 included).
std::optional<std::uint64_t> trackOf(json const& argument);

/// The member `key` when it is a text; nothing when the argument is no object, the
/// member is missing or of another type.
std::optional<std::string> textOf(json const& argument, std::string_view key);

/// Whether the argument is an object holding `key`, of any type.
inline bool hasMember(json const& argument, std::string_view key) {
    return argument.is_object() && argument.find(key) != argument.end();
}

}  // namespace kv::protocol::detail
