#pragma once

#include "kv/base/JsonFwd.h"
#include "kv/document/Transaction.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// Track queries and the builders of the track edits add, duplicate, remove and move.
/// Each builder returns one labelled, undoable transaction of exactly one operation,
/// ready for Document::commit (whose validator judges the result, track limit
/// included); an impossible edit gives nothing. They only read the session given.
/// Pure functions; main thread.
namespace kv::session {

/// "track-" and a number no track uses, counting up from the number of ids + 1.
std::string freshTrackId(json const& session);

/// The lowest input channel below `inputCount` that no audio track uses, else 0.
int freeInputChannel(json const& session, std::size_t inputCount);

/// The track's input "instrument" object when the track plays one (source
/// "instrument" and a text "module"), else null.
json const* instrumentOf(json const& track);

/// The MIDI channel the track's instrument listens to: 1..16, or 0 for every channel.
int midiChannelOf(json const& track);

/// Turns every track into an instrument track playing `moduleId`; a track already
/// playing that module keeps its parameters and assets. Never fails.
void useInstrument(json& session, std::string_view moduleId);

/// "Add track": a new track at the end, on input `channel` (clamped to 0..63).
Transaction addTrack(json const& session, std::string const& name, int channel);
/// "Duplicate <name>": a copy right after track `index`, with a fresh id, `name` when
/// not empty, and solo off.
std::optional<Transaction> duplicateTrack(json const& session, std::size_t index, std::string const& name);
/// "Remove <name>". Removing the only track is allowed.
std::optional<Transaction> removeTrack(json const& session, std::size_t index);
/// "Move <name>": the track at `from` ends at index `to`.
std::optional<Transaction> moveTrack(json const& session, std::size_t from, std::size_t to);

}  // namespace kv::session
