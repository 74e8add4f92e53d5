/*
 * Carries the session document to the page and edits back to the engine. A full snapshot comes
 * from sessionState, edits go in through dispatch, and onChange sends out each change as a patch.
 * Snapshot, reply and patch all carry the session's revision, by which they can be put in order.
 */
#include <string>
#include <utility>
#include <vector>

#include "Arguments.h"
#include "RigEdits.h"
#include "kv/protocol/BridgeEndpoint.h"
#include "kv/protocol/Events.h"
#include "kv/protocol/IntentJson.h"

namespace kv {

namespace {

// Commit breaks out to the shared return, so the function also yields a name for a value no case
// matches. Without a default label, compilers can warn when a new enumerator is not handled.
std::string_view sourceName(ChangeSource source) {
    switch (source) {
        case ChangeSource::undo:
            return "undo";
        case ChangeSource::redo:
            return "redo";
        case ChangeSource::load:
            return "load";
        case ChangeSource::commit:
            break;
    }
    return "commit";
}

}  // namespace

json BridgeEndpoint::history() const {
    Document const& document = engine.session();
    json value = json::object();
    value["canUndo"] = document.canUndo();
    value["canRedo"] = document.canRedo();
    value["undoLabel"] = document.undoLabel();
    value["redoLabel"] = document.redoLabel();
    return value;
}

json BridgeEndpoint::sessionState() const {
    Document const& document = engine.session();
    json value = json::object();
    value["revision"] = document.revision();
    value["document"] = document.root();
    value["history"] = history();
    return value;
}

// Failures come from two places: params that don't parse into an intent, and an intent the engine
// refuses. Neither reply carries a revision.
json BridgeEndpoint::dispatch(json const& params) {
    std::string error;
    std::optional<Intent> intent = intentFromJson(params, error);
    if (!intent) return protocol::failure(std::move(error));
    protocol::detail::RigEdits const edits(engine.session());
    if (std::optional<Error> refused = engine.dispatch(*intent)) return protocol::failure(refused->message);
    // Read after the engine has taken the intent, so the number reflects its effect.
    json value = json::object({{"revision", engine.session().revision()}});
    // Only when there is something to tell: the reply stays as it always was otherwise.
    if (std::vector<std::string> notes = edits.loopNotes(); !notes.empty()) value["notes"] = std::move(notes);
    return protocol::answer(std::move(value));
}

// Does nothing until the bridge is connected; changes made before then are not queued here, and
// sessionState gives the whole document instead.
void BridgeEndpoint::onChange(Change const& change) {
    if (!connected) return;
    json operations = json::array();
    for (Operation const& operation : change.operations) operations.push_back(toJson(operation));
    json payload = json::object();
    payload["revision"] = engine.session().revision();
    payload["source"] = sourceName(change.source);
    payload["label"] = change.label;
    payload["operations"] = std::move(operations);
    // Sent along with each patch, since a change can alter both flags and both labels.
    payload["history"] = history();
    emit(protocol::events::sessionPatch, payload);
}

}  // namespace kv
