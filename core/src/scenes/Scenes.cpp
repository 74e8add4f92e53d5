/*
 * Works out what a rig looks like with one of its scenes applied. A scene lists parameter and
 * bypass values by node id, and these are laid over a copy, so the stored rig is not changed.
 * Malformed or missing parts are ignored rather than reported, which leaves the node's own values
 * in force.
 */
#include "kv/scenes/Scenes.h"

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"

#include <algorithm>
#include <limits>

namespace kv::scenes {

namespace {

using jsonRead::find;

// Null stands for no scene: none asked for, an index past the end, or an entry that is not an
// object.
json const* sceneOf(json const& rig, std::optional<std::size_t> scene) {
    if (!scene) return nullptr;
    json const* scenes = find(rig, "scenes");
    if (scenes == nullptr || !scenes->is_array() || *scene >= scenes->size()) return nullptr;
    json const& entry = (*scenes)[*scene];
    return entry.is_object() ? &entry : nullptr;
}

/// The scene's value for one node under "params" or "bypass", of any type.
json const* entry(json const& scene, std::string_view key, std::string const& id) {
    json const* overrides = find(scene, key);
    if (overrides == nullptr || !overrides->is_object()) return nullptr;
    return find(*overrides, id);
}

void overlay(json& node, json const& scene) {
    if (!node.is_object()) return;
    json const* idValue = find(node, "id");
    if (idValue == nullptr || !idValue->is_string()) return;
    std::string const id = idValue->get<std::string>();

    json const* params = entry(scene, "params", id);
    if (params != nullptr && params->is_object()) {
        // Indexing creates a missing "params" as null, which the next line turns into an object.
        json& target = node["params"];
        if (!target.is_object()) target = json::object();
        // Values merge name by name, so parameters the scene does not mention keep the node's
        // value, and values of other types are dropped.
        for (auto const& [name, value] : params->items())
            if (value.is_number() || value.is_boolean()) target[name] = value;
    }
    json const* bypass = entry(scene, "bypass", id);
    if (bypass != nullptr && bypass->is_boolean()) node["bypass"] = *bypass;
}

}  // namespace

std::optional<std::size_t> activeOf(json const& track) {
    json const* rig = find(track, "rig");
    if (rig == nullptr || !rig->is_object()) return std::nullopt;
    json const* scenes = find(*rig, "scenes");
    if (scenes == nullptr || !scenes->is_array() || scenes->empty()) return std::nullopt;
    std::size_t wanted = 0;
    if (json const* scene = find(track, "scene")) {
        // A missing, negative or fractional "scene" leaves the first scene chosen.
        if (scene->is_number_unsigned())
            wanted = static_cast<std::size_t>(std::min<std::uint64_t>(
                scene->get<std::uint64_t>(), std::numeric_limits<std::size_t>::max()));
        else if (scene->is_number_integer() && scene->get<std::int64_t>() > 0)
            wanted = static_cast<std::size_t>(scene->get<std::int64_t>());
    }
    // An index past the end picks the last scene: 7 with three scenes gives 2. The list is known
    // not to be empty here, so the subtraction cannot wrap.
    return std::min(wanted, scenes->size() - 1);
}

json effectiveRig(json const& rig, std::optional<std::size_t> scene) {
    json copy = rig;
    // Points into rig, not into the copy, so it stays valid while the copy's nodes are edited.
    json const* chosen = sceneOf(rig, scene);
    if (chosen != nullptr && copy.is_object()) {
        auto const nodes = copy.find("nodes");
        if (nodes != copy.end() && nodes->is_array())
            for (auto& node : *nodes) overlay(node, *chosen);
    }
    return copy;
}

json effectiveNode(json const& rig, std::optional<std::size_t> scene, std::size_t node) {
    json const* nodes = find(rig, "nodes");
    if (nodes == nullptr || !nodes->is_array() || node >= nodes->size()) return json::object();
    json copy = (*nodes)[node];
    // Uses the same overlay as effectiveRig but copies a single node instead of the whole rig.
    if (json const* chosen = sceneOf(rig, scene)) overlay(copy, *chosen);
    return copy;
}

}  // namespace kv::scenes
