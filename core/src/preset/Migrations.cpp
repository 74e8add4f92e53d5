/*
 * Brings older preset documents up to the current shape, at three levels: the file, the session
 * and each node. Files and sessions go through `runSteps`, which moves one version at a time and
 * fails when a step is missing. Nodes go through `migrateNode`, which compares them with the
 * installed module and tolerates gaps. Both change the JSON in place and add a note for the user
 * about each update.
 */
#include "kv/preset/Migrations.h"

#include <array>
#include <limits>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/registry/ModuleRegistry.h"

namespace kv::preset {
namespace {

std::array<Step, 1> const fileSteps{
    Step{.from = 0, .description = "bare rigs and sessions became preset files", .apply = &detail::wrapBare},
};

/// A node's "moduleVersion" when it is a whole number that fits 32 bits unsigned;
/// anything else (missing, negative, a fraction, another type) counts as version 1.
std::uint32_t nodeVersion(json const& node) {
    auto const found = node.find("moduleVersion");
    if (found == node.end()) return 1;
    // Asked first because the JSON library counts unsigned numbers as integers too. Reading a
    // large unsigned value as signed could turn it negative.
    if (found->is_number_unsigned()) {
        auto const value = found->get<std::uint64_t>();
        return value <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(value) : 1;
    }
    if (found->is_number_integer()) {
        auto const value = found->get<std::int64_t>();
        return value >= 0 && value <= std::numeric_limits<std::uint32_t>::max()
                   ? static_cast<std::uint32_t>(value)
                   : 1;
    }
    return 1;
}

}  // namespace

// With no session steps, a session older than the current version is refused by `runSteps`; with
// no module steps, older nodes keep their settings as they are.
Migrations builtInMigrations() noexcept {
    return {fileSteps, {}, {}};
}

namespace detail {

// Returns nothing on success, else the reason. With `from` equal to `to` nothing runs. A failure
// partway leaves the document as the earlier steps made it, so callers must drop it then. Were two
// steps to start at the same version, the last in the list would be used.
std::optional<std::string> runSteps(json& document, int from, int to, std::span<Step const> steps,
                                    std::vector<std::string>& notes, std::string_view what) {
    for (int version = from; version < to; ++version) {
        Step const* chosen = nullptr;
        for (Step const& step : steps)
            if (step.from == version) chosen = &step;
        if (chosen == nullptr)
            return "no way to update a " + std::string(what) + " from version " + std::to_string(version);
        chosen->apply(document);
        notes.push_back("Updated the " + std::string(what) + " from version " + std::to_string(version) +
                        " (" + std::string(chosen->description) + ")");
    }
    return std::nullopt;
}

// "tracks" alone decides the kind. {"name": "Lead", "nodes": []} becomes format 1, kind "rig",
// with the name in "meta" and the nodes under "rig".
void wrapBare(json& document) {
    bool const session = document.contains("tracks");
    // The meta is copied out before the document's parts are moved away below.
    json meta = json::object();
    meta["name"] = jsonRead::text(document, "name");
    meta["description"] = jsonRead::text(document, "description");
    if (auto const tags = document.find("tags"); tags != document.end()) meta["tags"] = *tags;

    json wrapped = {{"format", 1}, {"kind", session ? "session" : "rig"}, {"meta", std::move(meta)}};
    if (session) {
        wrapped["session"] = std::move(document);
    } else {
        // A bare rig gives up just these two lists, and its other keys are dropped; a session is
        // moved in whole.
        json rig = json::object();
        for (char const* key : {"nodes", "connections"})
            if (auto const found = document.find(key); found != document.end()) rig[key] = std::move(*found);
        wrapped["rig"] = std::move(rig);
    }
    document = std::move(wrapped);
}

}  // namespace detail

void migrateNode(json& node, ModuleRegistry const& registry, std::span<ModuleStep const> moduleSteps,
                 std::vector<std::string>& notes) {
    if (!node.is_object()) return;
    auto const module = node.find("module");
    if (module == node.end() || !module->is_string()) return;
    // A copy, as a step may rewrite the node it came from.
    std::string const id = module->get<std::string>();
    ModuleFactory const* factory = registry.find(id);
    // A node of an unknown module stays untouched and keeps its "moduleVersion" and "pack".
    if (factory == nullptr) return;

    std::uint32_t const version = nodeVersion(node);
    std::uint32_t const installed = factory->info.version;
    if (version > installed) {
        std::string named = id;
        if (!factory->info.pack.empty()) named += " (pack '" + std::string(factory->info.pack) + "')";
        notes.push_back("The preset was made with version " + std::to_string(version) + " of " + named +
                        "; version " + std::to_string(installed) +
                        " is installed, so settings it does not know are left out");
    } else {
        // A version without a step is passed over. For a node at 1 with version 3 installed, steps
        // from 1 run first, then steps from 2.
        for (std::uint32_t from = version; from < installed; ++from)
            for (ModuleStep const& step : moduleSteps)
                if (step.module == id && step.from == from) {
                    step.apply(node);
                    notes.push_back("Updated " + id + " from version " + std::to_string(from) + " (" +
                                    std::string(step.description) + ")");
                }
    }
    // The node now counts as one of the installed version, so both marks are stale; `make` writes
    // them anew on saving.
    node.erase("moduleVersion");
    node.erase("pack");
}

}  // namespace kv::preset
