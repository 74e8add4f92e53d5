/*
 * Watches the operations applied to a session, notes which tracks may have had their rig altered,
 * and words a note for each of those rigs that holds a loop. Changes reach `touch` through the
 * subscription made in the constructor, and `loopNotes` then reads the rigs from the session as it
 * stands at that moment. So the edits have to run while the object lives and before the notes are
 * asked for.
 */
#include "RigEdits.h"

#include <charconv>
#include <optional>

#include "kv/base/JsonRead.h"
#include "kv/document/Pointer.h"
#include "kv/engine/Rig.h"
#include "kv/engine/RigLoop.h"
#include "kv/native/Text.h"

namespace kv::protocol::detail {
namespace {

// The whole token has to be a number that fits 64 bits: "12" gives 12, while "", "-" and "1x" give
// nothing.
std::optional<std::uint64_t> indexOf(std::string const& token) {
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
}

std::string loopNote(RigLoop const& loop) {
    std::string const how = loop.closing == loop.into
                                ? "it is connected to itself"
                                : "its connection leads back into " + native::inQuotes(loop.into);
    return "node " + native::inQuotes(loop.closing) + " closes a loop (" + how +
           "), so the track keeps playing its previous rig";
}

}  // namespace

RigEdits::RigEdits(Document& session_)
    : session(session_),
      subscription(session_.subscribe([this](Change const& change) { touch(change.operations); })) {}

void RigEdits::touch(std::span<Operation const> operations) {
    for (Operation const& operation : operations)
        for (std::string const* path : {&operation.path, &operation.from}) {
            if (path->empty() && path == &operation.from) continue;  // no move
            std::vector<std::string> const parts = partsOf(*path);
            if (parts.empty() || parts[0] != "tracks") {
                // A path without parts names the whole document, so every track counts as touched;
                // a path into another section leaves the rigs alone.
                all = all || parts.empty();
                continue;
            }
            std::optional<std::uint64_t> const track = parts.size() > 1 ? indexOf(parts[1]) : std::nullopt;
            if (!track)
                all = true;  // the list as a whole, or an append
            else if (parts.size() == 2 || parts[2] == "rig")
                tracks.insert(*track);
        }
}

std::vector<std::string> RigEdits::loopNotes() const {
    std::vector<std::string> notes;
    json const& list = jsonRead::array(session.root(), "tracks");
    for (std::uint64_t t = 0; t < list.size(); ++t) {
        // The gathered numbers are positions, matched against the list as it is now.
        if (!all && !tracks.contains(t)) continue;
        std::vector<std::string> ignored;
        std::optional<RigLoop> const loop = findLoop(rigFromJson(jsonRead::object(list[t], "rig"), ignored));
        if (!loop) continue;
        std::string const note = loopNote(*loop);
        notes.push_back(list.size() > 1
                            ? "track " + native::inQuotes(jsonRead::text(list[t], "id")) + ": " + note
                            : note);
    }
    return notes;
}

}  // namespace kv::protocol::detail
