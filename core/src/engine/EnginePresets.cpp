// Presets on the engine: a preset document applied to one track or to the whole
// session, a preset made of the session, and the crash-recovery offer.

#include <string>
#include <utility>
#include <vector>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/engine/Engine.h"
#include "kv/preset/Migrations.h"
#include "kv/preset/Preset.h"

namespace kv {

// Goes through loadPresetFile with asIs off, so a session preset loaded here keeps the controller
// mappings now in the document.
std::optional<Error> Engine::loadPreset(json preset, std::uint64_t track, std::vector<std::string>* notes,
                                        std::string_view path) {
    return loadPresetFile(std::move(preset), track, notes, path, false);
}

// Reads and migrates the preset before touching anything, so an unreadable one changes nothing. A
// rig becomes one edit of the given track; a session replaces the whole document through load, and
// then track is ignored.
std::optional<Error> Engine::loadPresetFile(json preset, std::uint64_t track, std::vector<std::string>* notes,
                                            std::string_view path, bool asIs) {
    preset::ReadResult read = preset::read(std::move(preset), registry, preset::builtInMigrations());
    if (!read) {
        log(diag::Level::warning, "preset", "could not read a preset: " + read.error);
        return Error{std::move(read.error)};
    }
    preset::Read& loaded = *read.read;
    // Handed over before either branch, so the caller has the notes even when the load is refused
    // further on.
    if (notes != nullptr) *notes = loaded.notes;
    std::string const& name = loaded.meta.name;

    if (loaded.kind == preset::Kind::rig) {
        // The index goes straight into the edit's path below. With two tracks, 0 and 1 pass and 2
        // is refused.
        if (track >= jsonRead::array(document.root(), "tracks").size())
            return Error{"there is no track " + std::to_string(track)};
        Transaction edit{name.empty() ? std::string("Load preset") : "Load " + name, {}, true};
        edit.set("/tracks/" + std::to_string(track) + "/rig", std::move(loaded.document));
        if (!name.empty()) edit.set("/ui/presetName", name);
        if (!path.empty()) {
            edit.set("/ui/presetPath", std::string(path));
        } else if (json const* ui = jsonRead::find(document.root(), "ui");
                   ui != nullptr && ui->is_object() && ui->contains("presetPath")) {
            // Otherwise the path of the preset loaded before would stay beside a rig that did not
            // come from it.
            edit.remove("/ui/presetPath");
        }
        return document.commit(edit);
    }

    // The reader hands back a session only as an object.
    json session = std::move(loaded.document);
    if (auto const ui = session.find("ui"); ui == session.end() || !ui->is_object()) session["ui"] = json::object();
    json& ui = session["ui"];
    if (!name.empty()) ui["presetName"] = name;
    if (!path.empty())
        ui["presetPath"] = std::string(path);
    else
        ui.erase("presetPath");
    if (!asIs) {
        // A session preset brings its sound, not the controller set-up of this rig.
        json const* kept = document.find("/mappings");
        // The preset's own mappings are replaced even when the document has none, in which case
        // the list becomes empty.
        session["mappings"] = kept != nullptr ? *kept : json::array();
    }
    if (std::optional<Error> refused = load(std::move(session))) return refused;
    requestAllLevels();
    return std::nullopt;
}

// A session takes the whole document, a rig only the given track's. A track out of range, or one
// without a rig, gives an empty body and no error.
json Engine::makePreset(preset::Kind kind, preset::Meta const& meta, std::uint64_t track) const {
    json body = json::object();
    if (kind == preset::Kind::session) {
        body = document.root();
    } else if (json const& list = jsonRead::array(document.root(), "tracks"); track < list.size()) {
        if (json const* rig = jsonRead::find(list[track], "rig")) body = *rig;
    }
    // Each call of this function reads the whole asset file to hash it, so large assets cost time
    // here.
    return preset::make(kind, meta, body, registry, [this](std::string_view path) { return assetIdentity(path); });
}

std::optional<Error> Engine::restoreRecovery() {
    if (!recoveryOffer) return Error{"there is nothing to restore"};
    // The discard function goes with the offer uncalled: the autosaved file stays.
    json preset = std::move(recoveryOffer->preset);
    // Cleared before the load, so a refused restore cannot be tried again: the next call finds
    // nothing to restore.
    recoveryOffer.reset();
    return loadPresetFile(std::move(preset), 0, nullptr, {}, true);
}

void Engine::discardRecovery() {
    if (!recoveryOffer) return;
    std::function<void()> discard = std::move(recoveryOffer->discard);
    // The offer is gone before the function runs, so a call back into the engine from it finds no
    // offer and cannot discard twice.
    recoveryOffer.reset();
    if (discard) discard();
}

}  // namespace kv
