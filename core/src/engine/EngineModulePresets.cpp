// Module presets on the engine: finding a node of a track's rig, capturing its settings,
// saving them into the library, and opening or applying a module preset onto a node as
// one undoable edit.

#include <string>
#include <utility>
#include <vector>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/engine/Engine.h"
#include "kv/modulepreset/Settle.h"
#include "kv/preset/Migrations.h"

namespace kv {

namespace {

/// A module as the user knows it: its registered name, else its id.
std::string shownModule(ModuleRegistry const& registry, std::string const& id) {
    ModuleFactory const* factory = registry.find(id);
    if (factory == nullptr || factory->info.name.empty()) return id;
    return std::string(factory->info.name);
}

}  // namespace

// Turns a track index and a node id into a document path such as "/tracks/0/rig/nodes/2". The path
// holds positions, so it is valid only until the nodes or tracks change; callers look it up anew
// for each operation. The error text is written only when nothing is returned.
std::optional<std::string> Engine::nodePath(std::uint64_t track, std::string_view node,
                                            std::string& error) const {
    json const& root = document.root();
    json const* tracksList = jsonRead::find(root, "tracks");
    if (tracksList == nullptr || !tracksList->is_array() || track >= tracksList->size()) {
        error = "there is no track " + std::to_string(track);
        return std::nullopt;
    }
    std::string const nodes = "/tracks/" + std::to_string(track) + "/rig/nodes";
    // A track without a node list ends with the same message as one whose list lacks the id.
    if (json const* list = document.find(nodes); list != nullptr && list->is_array()) {
        // If two nodes share an id, the first one is taken.
        for (std::size_t index = 0; index < list->size(); ++index) {
            json const& element = (*list)[index];
            if (element.is_object() && jsonRead::text(element, "id") == node)
                return nodes + "/" + std::to_string(index);
        }
    }
    error = "track " + std::to_string(track) + " has no module '" + std::string(node) + "'";
    return std::nullopt;
}

// Reads the node from the document, not from the live instance, so it captures the stored settings
// without an active scene laid over them.
std::optional<modulepreset::ModulePreset> Engine::captureModulePreset(std::uint64_t track,
                                                                      std::string_view node, std::string name,
                                                                      std::string description,
                                                                      std::string& error) const {
    std::optional<std::string> const path = nodePath(track, node, error);
    if (!path) return std::nullopt;
    json const* found = document.find(*path);
    // The conditional makes a temporary copy in both cases, and the const reference keeps it alive
    // until the function returns.
    json const& nodeJson = found != nullptr ? *found : json::object();
    std::optional<modulepreset::ModulePreset> captured =
        modulepreset::capture(nodeJson, registry, std::move(name), std::move(description));
    if (!captured) error = "there is no module '" + jsonRead::text(nodeJson, "module") + "' here";
    return captured;
}

modulepreset::Library::Saved Engine::saveModulePreset(std::uint64_t track, std::string_view node,
                                                      std::string name, std::string description,
                                                      std::string_view replace) {
    std::string error;
    std::optional<modulepreset::ModulePreset> const captured =
        captureModulePreset(track, node, std::move(name), std::move(description), error);
    // A failed capture returns before the library is touched.
    if (!captured) return {{}, std::move(error)};
    return modulePresetLibrary.save(assetManager.locations(), *captured, replace);
}

// Only reads the file; the checks against the node and the edit itself are left to
// applyModulePreset.
std::optional<Error> Engine::openModulePreset(std::string_view path, std::uint64_t track,
                                              std::string_view node, std::vector<std::string>* notes) {
    modulepreset::ReadResult read = modulepreset::readFile(assetManager.locations(), path);
    if (!read) return Error{std::move(read.error)};
    return applyModulePreset(*read.preset, track, node, notes);
}

// Checks the node, the module and the preset before it builds the edit, so a refusal from these
// leaves the document as it was. Parameters and assets go into one transaction and are committed
// together.
std::optional<Error> Engine::applyModulePreset(modulepreset::ModulePreset const& preset, std::uint64_t track,
                                               std::string_view node, std::vector<std::string>* notes) {
    std::string error;
    std::optional<std::string> const path = nodePath(track, node, error);
    if (!path) return Error{std::move(error)};
    json const* found = document.find(*path);
    json const current = found != nullptr ? *found : json::object();
    std::string const module = jsonRead::text(current, "module");
    // The module ids must be equal; the registered names serve only the message.
    if (module != preset.module)
        return Error{"'" + preset.name + "' is a preset for " + shownModule(registry, preset.module) +
                     ", not for " + shownModule(registry, module)};

    modulepreset::SettleResult settled = modulepreset::settle(preset, registry, preset::builtInMigrations());
    if (!settled) return Error{std::move(settled.error)};

    // Buttons are not settings: a press held now stays as it is.
    json params = std::move(settled.settled->params);
    // The edit replaces the whole "params" object, so a press the preset doesn't name would be
    // lost unless copied over. Other parameters missing from the settled preset are not carried
    // over.
    for (auto const& [id, value] : jsonRead::object(current, "params").items())
        if (!params.contains(id) && isPress(*path + "/params/" + id)) params[id] = value;
    Transaction edit{"Load " + preset.name, {}, true};
    // Setting the whole object is a path of 6 parts, which Engine::onChange answers by marking the
    // track stale, not by live parameter writes.
    edit.set(*path + "/params", std::move(params));
    // Slots the preset does not name keep their files.
    if (json const& slots = settled.settled->assets; !slots.empty()) {
        // Starts from a copy of the current slots and lays the preset's over it: with slots a and
        // b filled and a preset naming only b, a keeps its file and b gets the new one.
        json assets = jsonRead::object(current, "assets");
        for (auto const& [slot, file] : slots.items()) assets[slot] = file;
        edit.set(*path + "/assets", std::move(assets));
    }
    // The caller's notes are written only after the commit succeeds; on a refusal they keep their
    // old content.
    if (std::optional<Error> refused = document.commit(edit)) return refused;
    if (notes != nullptr) *notes = std::move(settled.settled->notes);
    return std::nullopt;
}

}  // namespace kv
