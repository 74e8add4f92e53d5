#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

/// A bound on the arrays at one place of a document, checked while its text is read so
/// that an outsized list is refused before it is built. `at` names the place from the
/// root: object keys, and "*" for any element of an array (in an object, the key "*").
struct JsonCountLimit {
    std::vector<std::string> at;
    std::size_t most = 0;  ///< elements an array there may hold
    std::string problem;   ///< the refusal's text
    /// When not empty, the refusal names the object that `at[namedAt]` leads to by its
    /// text "id" (in a parse, when that was read before the list): `named` + " 'id': " +
    /// problem.
    std::string named;
    std::size_t namedAt = 0;
};

/// The refusal of the first limit that `value` passes, as parseJsonWithin would have
/// given it, or nothing: for a value built without a parse. Looks only at the places.
std::optional<std::string> countProblem(json const& value, std::span<JsonCountLimit const> limits);

/// parseJson that also holds every array at a limit's place to its count: the parse
/// stops at the first element past one, having built no more than the text before it,
/// sets `problem` to that limit's refusal and gives what was built up to there (the
/// containers open at that point end where it stopped). Nothing, with `problem` left
/// empty, when the text is not JSON or nests too deeply. Never throws for what the text
/// holds.
std::optional<json> parseJsonWithin(std::string_view text, std::span<JsonCountLimit const> limits,
                                    std::string& problem, std::size_t maxDepth = maxJsonDepth);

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
