#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Reading the texts a native module library hands out. The library's memory is not
/// trusted: no text is read past its length limit plus one byte, so a missing NUL costs
/// a refusal, not a read beyond the library's data.
namespace kv::native {

/// The text at `text` when it is readable: not null, NUL-terminated within its first
/// maxLength + 1 bytes, and well-formed UTF-8 without control characters (no byte below
/// 0x20, no 0x7F, no surrogates, overlong forms or code points above U+10FFFF). An empty
/// text is readable. Returns an owned copy, or nothing.
std::optional<std::string> textAt(char const* text, std::size_t maxLength);

/// Reads a text list of `count` names into `out` (replacing what it held). Every name must
/// be readable with `maxLength` and non-empty; the first that is not ends the read with
/// false. A null list with a count of 0 is the empty list; with a count above 0 it fails.
bool readNames(char const* const* names, std::uint32_t count, std::size_t maxLength,
               std::vector<std::string>& out);

/// The text between two apostrophes, nothing escaped: the form messages name ids and files in.
std::string inQuotes(std::string_view text);

}  // namespace kv::native
