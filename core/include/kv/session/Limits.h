#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "kv/base/JsonFwd.h"
#include "kv/base/JsonParse.h"
#include "kv/document/Error.h"
#include "kv/document/Operation.h"

/// How deep a session may be. Every copy, comparison and walk of a value recurses, so a
/// session nested past a fixed depth is refused before anything copies it.
/// Pure functions; main thread, beside the document.
namespace kv::session {

/// How deeply a session may nest arrays and objects: one level less than outside JSON,
/// so that the preset file or saved state that wraps a session can always be read back.
inline constexpr std::size_t maxDepth = maxJsonDepth - 1;

/// Why `session` is too large to take, or nothing: nested deeper than maxDepth.
/// Walks without recursion. Never throws.
std::optional<Error> sizeProblem(json const& session);

/// Why these edits may not be applied to `root`, or nothing: a value they set or
/// insert, or a value they move, would sit deeper than maxDepth. Checked before an edit
/// copies anything into the document.
std::optional<Error> editProblem(json const& root, std::span<Operation const> operations);

}  // namespace kv::session
