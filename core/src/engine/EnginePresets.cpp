// Setlist steps and presets on the engine: the step a setlist moves to, and a preset
// document applied to one track or to the whole session.

#include <string>
#include <utility>
#include <vector>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/engine/Engine.h"
#include "kv/preset/Migrations.h"
#include "kv/preset/Preset.h"

namespace kv {

std::optional<Error> Engine::goToStep(std::uint64_t index) {
    std::optional<EngineLibraries::SetlistPosition> const at =
        libraries ? libraries->setlistPosition() : std::nullopt;
    if (!at) return Error{"no setlist is playing"};
    if (index >= at->steps) return Error{"this setlist has no step " + std::to_string(index + 1)};
    libraries->goToStep(index);
    ++setlistRevision;
    preloadNext();
    return std::nullopt;
}

std::optional<Error> Engine::loadPreset(json const& preset, std::uint64_t track,
                                        std::vector<std::string>* problems, std::string const& path) {
    preset::ReadResult read = preset::read(preset, registry, preset::builtInMigrations());
    if (!read) return Error{read.error};
    if (problems != nullptr)
        problems->insert(problems->end(), read.read->notes.begin(), read.read->notes.end());
    if (read.read->kind == preset::Kind::session) {
        // A session preset brings its sound, not the controller set-up of this rig.
        json session = std::move(read.read->document);
        if (json const* kept = document.find("/mappings"))
            session["mappings"] = *kept;
        else if (session.is_object())
            session.erase("mappings");
        return load(std::move(session));
    }
    if (track >= jsonRead::array(document.root(), "tracks").size())
        return Error{"there is no track " + std::to_string(track + 1)};
    Transaction edit{"Load " + read.read->meta.name, {}, true};
    edit.set("/tracks/" + std::to_string(track) + "/rig", std::move(read.read->document));
    if (json const* ui = jsonRead::find(document.root(), "ui"); ui != nullptr && ui->is_object()) {
        edit.set("/ui/presetName", read.read->meta.name);
        edit.set("/ui/presetPath", path);
    }
    return document.commit(edit);
}

}  // namespace kv
