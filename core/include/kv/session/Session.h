#pragma once

#include "kv/base/JsonFwd.h"
#include "kv/document/Error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

/// The session document's own schema: the default session, a new track, the validator
/// that accepts or refuses a whole session, and the paths kept out of undo. Pure
/// functions of their arguments; main thread, beside the document.
namespace kv::session {

/// The session format version a new session carries.
inline constexpr int version = 1;

/// The session a fresh engine starts from: one track "track-1" named "Guitar" wired
/// straight from input to output, master at 0 dB with the limiter on, 120 bpm in 4/4.
json makeDefault();

/// A new track: input channel 0, a straight wire, 0 dB, centred, neither muted nor
/// soloed. Checks nothing; the caller supplies a fresh id.
json makeTrack(std::string const& id, std::string const& name);

/// The first complaint about `session`, or nothing when it is acceptable. `maxTracks`
/// is the engine's track count (8) or, for a preset file, 64. Never throws.
std::optional<Error> validate(json const& session, std::size_t maxTracks);

/// Patterns of the paths whose edits never enter the undo history ("*" is any one
/// segment): page state, the active scene, auto-level, macro values and the practice
/// sound sources.
std::vector<std::string> notUndoable();

}  // namespace kv::session
