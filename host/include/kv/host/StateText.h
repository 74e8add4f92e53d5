#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// The text form of the saved state, for the app's settings file, which holds text only:
/// the byte count in decimal, ".", then one character per 6 bits of the bytes (least
/// significant bits first) from the alphabet ".A-Za-z0-9+". Pure functions; any thread.
namespace kv::host {

std::string encodeStateText(std::span<std::byte const> bytes);

/// The bytes of a text encodeStateText gives (leading zeros in the count are allowed);
/// none for any other text. A count above 2^30 is refused before memory is reserved.
std::optional<std::vector<std::byte>> decodeStateText(std::string_view text);

}  // namespace kv::host
