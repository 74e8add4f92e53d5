#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kv/base/JsonFwd.h"
#include "kv/base/JsonParse.h"
#include "kv/document/Error.h"
#include "kv/document/Operation.h"

/// How large a session may be. Every copy, comparison and walk of a value recurses, so a
/// session nested past a fixed depth is refused before anything copies it; and the
/// limits keep what a hostile file or request can make the main thread build small.
/// Pure functions; main thread, beside the document.
namespace kv::session {

/// How deeply a session may nest arrays and objects: one level less than outside JSON,
/// so that the preset file or saved state that wraps a session can always be read back.
inline constexpr std::size_t maxDepth = maxJsonDepth - 1;

/// Generous bounds on a session's size, far past any rig a player builds; each is
/// checked before anything is built from the session.
inline constexpr std::size_t maxTracks = 64;                ///< also a preset file's limit
inline constexpr std::size_t maxNodesPerRig = 256;          ///< in one track's rig
inline constexpr std::size_t maxConnectionsPerRig = 1024;   ///< in one track's rig
inline constexpr std::size_t maxBytes = 16 * 1024 * 1024;   ///< of the session's text form

/// Why `session` is too large to take, or nothing: nested deeper than maxDepth, a text
/// form past maxBytes, more than maxTracks tracks, or a track whose rig (or the rig it
/// compares with) holds more nodes or connections than allowed. Walks without
/// recursion. Never throws.
std::optional<Error> sizeProblem(json const& session);

/// Why a rig holds too much ("a rig holds at most 256 nodes", "a rig holds at most
/// 1024 connections"), or nothing. Looks only at the lists' lengths.
std::optional<std::string> rigSizeProblem(json const& rig);

/// The lists a rig at `rigAt` holds, with their bounds and rigSizeProblem's refusals:
/// for reading outside text with parseJsonWithin, which stops at the first node too many.
std::vector<JsonCountLimit> rigCountLimits(std::vector<std::string> const& rigAt);

/// The lists a session at `sessionAt` holds: its tracks (at most `tracks`), each track's
/// rig and compared rig, with sizeProblem's refusals ("track 'id': " when the track's id
/// comes before its rig).
std::vector<JsonCountLimit> sessionCountLimits(std::vector<std::string> const& sessionAt,
                                               std::size_t tracks = maxTracks);

/// Why these edits may not be applied to `root`, or nothing: a value they set or
/// insert, or a value they move, would sit deeper than maxDepth, or a value's text form
/// would pass maxBytes. Checked before an edit copies anything into the document.
std::optional<Error> editProblem(json const& root, std::span<Operation const> operations);

}  // namespace kv::session
