/*
 * Answers the preset requests of the bridge: each handler checks its JSON params, calls the engine
 * or its preset library, and wraps the result with answer, notesReply or failure. Loading and
 * opening both end in engine.loadPreset and send back notes gathered on the way. Making and saving
 * share madePreset, which reports a refusal through a string, so each caller can turn it into its
 * own reply. Saving also commits the new file's path to the session, so the document follows what
 * is on disk.
 */
#include <string>
#include <utility>
#include <vector>

#include "Arguments.h"
#include "RigEdits.h"
#include "kv/base/JsonRead.h"
#include "kv/preset/Library.h"
#include "kv/preset/Preset.h"
#include "kv/protocol/BridgeEndpoint.h"

namespace kv {

namespace protocol::detail {

// Zero stands for "not given": params that are no object, or that lack the member, mean the first
// track. An empty optional means a track was given but can't be used, such as -1, 1.5, "2" or
// null, and callers answer that with trackComplaint.
std::optional<std::uint64_t> trackOf(json const& argument) {
    if (!argument.is_object()) return 0;
    auto const track = argument.find("track");
    if (track == argument.end()) return 0;
    if (track->is_number_unsigned()) return track->get<std::uint64_t>();
    // A non-negative number may still be stored as signed, for instance when the JSON was built in
    // code from an int, so 3 is accepted from either storage.
    if (track->is_number_integer() && track->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(track->get<std::int64_t>());
    return std::nullopt;
}

// A missing member and one of the wrong type look the same to the caller: {"path": 5} gets the
// same refusal as {}.
std::optional<std::string> textOf(json const& argument, std::string_view key) {
    if (!argument.is_object()) return std::nullopt;
    auto const member = argument.find(key);
    if (member == argument.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

}  // namespace protocol::detail

using protocol::answer;
using protocol::failure;
using protocol::notesReply;
using protocol::detail::hasMember;
using protocol::detail::RigEdits;
using protocol::detail::textOf;
using protocol::detail::trackComplaint;
using protocol::detail::trackOf;

// Takes the preset inline from the params, where openPreset reads it from a library file. The
// cheap checks come first, so a refused request never reaches the engine.
json BridgeEndpoint::loadPreset(json const& params) {
    if (!hasMember(params, "preset")) return failure("'preset.load' needs a 'preset'");
    std::optional<std::uint64_t> const track = trackOf(params);
    if (!track) return failure(std::string(trackComplaint));
    // Before the engine takes its own copy of the preset.
    if (std::optional<std::string> tooMuch = countProblem(params.at("preset"), preset::countLimits()))
        return failure(std::move(*tooMuch));
    std::vector<std::string> notes;
    // Made before the load and asked for its loopNotes after it, so it spans the change to the
    // session; the same order holds in openPreset and dispatch.
    RigEdits const edits(engine.session());
    if (std::optional<Error> error = engine.loadPreset(params.at("preset"), *track, &notes, {}))
        return failure(error->message);
    // The engine has already written its own notes into the list, so these follow them in the
    // reply.
    for (std::string& note : edits.loopNotes()) notes.push_back(std::move(note));
    return notesReply(notes);
}

// The caller must pass an empty error: the text itself decides whether the kind was refused, so a
// leftover message would stop a valid request. Whenever a check here fails, error says why and
// nothing is returned.
std::optional<json> BridgeEndpoint::madePreset(json const& params, std::string& error) const {
    std::optional<std::string> const kindName = textOf(params, "kind");
    if (!kindName)
        error = "'preset.make' needs a 'kind'";
    else if (*kindName != "rig" && *kindName != "session")
        error = "a preset is a 'rig' or a 'session'";
    if (!error.empty()) return std::nullopt;
    std::optional<std::uint64_t> const track = trackOf(params);
    if (!track) {
        error = trackComplaint;
        return std::nullopt;
    }
    preset::Kind const kind = *kindName == "rig" ? preset::Kind::rig : preset::Kind::session;
    // Only a rig preset needs an existing track. With two tracks, 0 and 1 pass and 2 is refused; a
    // session preset skips the test, though the number is still handed to makePreset.
    if (kind == preset::Kind::rig && *track >= jsonRead::array(engine.session().root(), "tracks").size()) {
        error = "there is no track " + std::to_string(*track);
        return std::nullopt;
    }
    // A missing "meta" is read as an empty object, so metaFromJson decides the defaults in one
    // place.
    json const* meta = jsonRead::find(params, "meta");
    preset::Meta const read = preset::metaFromJson(meta != nullptr ? *meta : json::object());
    return engine.makePreset(kind, read, *track);
}

json BridgeEndpoint::makePreset(json const& params) {
    std::string error;
    std::optional<json> made = madePreset(params, error);
    if (!made) return failure(std::move(error));
    return answer(json::object({{"preset", std::move(*made)}}));
}

// Without "refresh": true the reply lists the entries the library already holds, and the asset
// locations are not consulted.
json BridgeEndpoint::listPresets(json const& params) {
    // A "refresh" of another type throws here and is reported as the engine's failure.
    if (hasMember(params, "refresh") && params.at("refresh").get<bool>())
        engine.presets().refresh(engine.assets().locations());
    json list = json::array();
    for (preset::Entry const& entry : engine.presets().entries()) list.push_back(preset::toJson(entry));
    return answer(json::object({{"presets", std::move(list)}}));
}

json BridgeEndpoint::openPreset(json const& params) {
    std::optional<std::string> const path = textOf(params, "path");
    if (!path) return failure("'preset.open' needs a 'path'");
    std::optional<std::uint64_t> const track = trackOf(params);
    if (!track) return failure(std::string(trackComplaint));
    // The page's path goes to the library reader only, which keeps it inside the library.
    preset::LoadedFile file = preset::readFile(engine.assets().locations(), *path);
    if (!file.document) return failure(std::move(file.error));
    std::vector<std::string> notes;
    RigEdits const edits(engine.session());
    // The path goes along with the document here, while loadPreset passes an empty last argument
    // because its preset came from no file.
    if (std::optional<Error> error = engine.loadPreset(std::move(*file.document), *track, &notes, *path))
        return failure(error->message);
    for (std::string& note : edits.loopNotes()) notes.push_back(std::move(note));
    return notesReply(notes);
}

// Builds the preset from the current session through madePreset, writes it, then records where it
// went. The file has to be written first because the commit stores saved.path.
json BridgeEndpoint::savePreset(json const& params) {
    if (!params.is_object()) return failure("'preset.save' needs a 'kind'");
    std::string problem;
    std::optional<json> const made = madePreset(params, problem);
    if (!made) return failure(std::move(problem));
    // Both members are optional; one that is missing or not a string becomes an empty string
    // rather than a refusal.
    std::string const folder = textOf(params, "folder").value_or(std::string());
    std::string const replace = textOf(params, "replace").value_or(std::string());
    preset::SaveResult const saved =
        engine.presets().save(engine.assets().locations(), *made, folder, replace);
    if (!saved.error.empty()) return failure(saved.error);

    Intent intent;
    intent.kind = Intent::Kind::commit;
    intent.transaction.label = "Save preset";
    std::string const name = jsonRead::text(jsonRead::object(*made, "meta"), "name");
    // An unnamed preset leaves /ui/presetName as it was, while /ui/presetPath is set after each
    // successful save.
    if (!name.empty()) intent.transaction.set("/ui/presetName", name);
    intent.transaction.set("/ui/presetPath", saved.path);
    if (std::optional<Error> error = engine.dispatch(intent)) return failure(error->message);
    return answer(json::object({{"path", saved.path}}));
}

json BridgeEndpoint::removePreset(json const& params) {
    std::optional<std::string> const path = textOf(params, "path");
    if (!path) return failure("'preset.remove' needs a 'path'");
    if (std::optional<std::string> error = engine.presets().remove(engine.assets().locations(), *path))
        return failure(std::move(*error));
    return answer(json::object());
}

}  // namespace kv
