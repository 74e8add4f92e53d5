#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kv/base/JsonFwd.h"

// The one way outside JSON becomes a value. The JSON library parses without recursion,
// but copying, comparing, writing and walking a value all recurse, so a file nested a
// hundred thousand levels deep would overflow the stack long after it was read: the
// parse refuses such nesting while it reads, before anything deep is built.
namespace kv {

/// How deeply outside JSON may nest arrays and objects: a session is about eight levels
/// deep and the module states inside it a few more; a thread with a small stack still
/// copies 64 levels with room to spare.
inline constexpr std::size_t maxJsonDepth = 64;

/// Strict JSON text (no comments, nothing after the value) as a value; nothing when it
/// is not JSON or nests arrays and objects more than `maxDepth` levels deep (`[]` is
/// one level). Never throws for what the text holds.
std::optional<json> parseJson(std::string_view text, std::size_t maxDepth = maxJsonDepth);

/// parseJson for readers written around the library's own parse: the value, or a
/// discarded value (is_discarded()) where parseJson gives nothing.
json parseJsonOrDiscarded(std::string_view text, std::size_t maxDepth = maxJsonDepth);

/// CBOR bytes as a value, under the same nesting rule; every text and key must also be
/// well-formed UTF-8, since the JSON writer throws on anything else. With `strict`, the
/// value must end at the last byte. Never throws for what the bytes hold.
std::optional<json> parseCbor(std::span<std::uint8_t const> bytes, bool strict,
                              std::size_t maxDepth = maxJsonDepth);

/// Whether `value` nests arrays and objects at most `maxDepth` levels deep. Walks
/// without recursion and stops at the first level too many, so a value built elsewhere
/// can be checked before anything copies it.
bool isNestedWithin(json const& value, std::size_t maxDepth) noexcept;

/// How a value measures against a depth and a size: `tooDeep` as isNestedWithin says,
/// `tooLarge` when its text form would surely pass `maxBytes` (texts and keys count
/// their bytes and quotes, every other value one byte, so the count never overshoots).
enum class JsonExtent { within, tooDeep, tooLarge };
JsonExtent extentOf(json const& value, std::size_t maxDepth, std::size_t maxBytes) noexcept;

}  // namespace kv
