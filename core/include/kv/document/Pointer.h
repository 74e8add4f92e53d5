#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

/// The one JSON Pointer reader of the session code: the document resolves and edits
/// with it, the engine routes changes with it. Pure functions; any thread.

/// The reference tokens of `pointer`, "~1" and "~0" unescaped; none for the empty
/// pointer (the whole document), nothing when the text is no JSON Pointer (no leading
/// "/", or a "~" not followed by "0" or "1").
[[nodiscard]] std::optional<std::vector<std::string>> pointerTokens(std::string_view pointer);

/// The tokens of `path`; empty for the empty path and for a text that is no JSON
/// Pointer, which callers routing a change read as "the whole document".
std::vector<std::string> partsOf(std::string_view path);

}  // namespace kv
