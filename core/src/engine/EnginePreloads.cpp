// Warming the asset cache: the assets of library presets the user is likely to load
// next, each loaded as the kind its slot would give it.

#include <algorithm>
#include <filesystem>
#include <string>

#include "kv/assets/AssetKinds.h"
#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/engine/Engine.h"
#include "kv/preset/Library.h"
#include "kv/preset/Migrations.h"

namespace kv {

namespace {

/// At most this many presets are kept warm at a time, so memory stays bounded.
constexpr std::size_t maxPresetPreloads = 4;

}  // namespace

std::string Engine::assetKindFor(AssetSlot const& slot, std::string_view path) const {
    std::string const fallback = slot.kinds.empty() ? std::string() : std::string(slot.kinds.front());
    if (path.empty()) return fallback;
    // The file system's sense of an extension: none for a name like ".wav".
    std::string extension = std::filesystem::path(path).filename().extension().string();
    if (extension.empty()) return fallback;
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view kindId : slot.kinds) {
        AssetKind const* kind = assetManager.kinds().find(kindId);
        if (kind != nullptr &&
            std::find(kind->extensions.begin(), kind->extensions.end(), extension) != kind->extensions.end())
            return std::string(kindId);
    }
    return fallback;
}

void Engine::preloadPreset(std::string_view path, std::vector<std::shared_ptr<AssetLoad>>& loads) {
    preset::LoadedFile file = preset::readFile(assetManager.locations(), path);
    if (!file.document) return;
    preset::ReadResult read = preset::read(std::move(*file.document), registry, preset::builtInMigrations());
    if (!read) return;

    auto preloadRig = [&](json const& rig) {
        if (!rig.is_object()) return;
        for (json const& node : jsonRead::array(rig, "nodes")) {
            json const* module = jsonRead::find(node, "module");
            if (module == nullptr || !module->is_string()) continue;
            ModuleFactory const* factory = registry.find(module->get_ref<std::string const&>());
            if (factory == nullptr) continue;
            json const& assets = jsonRead::object(node, "assets");
            for (AssetSlot const& slot : factory->info.slots) {
                json const* named = jsonRead::find(assets, slot.id);
                std::string assetPath = named != nullptr && named->is_string() ? named->get<std::string>() : "";
                if (assetPath.empty()) assetPath = slot.defaultPath;
                if (assetPath.empty()) continue;
                std::string kind = assetKindFor(slot, assetPath);
                loads.push_back(assetManager.load(AssetRef{std::move(kind), std::move(assetPath), {}}, spec.sampleRate));
            }
        }
    };
    json const& body = read.read->document;
    if (read.read->kind == preset::Kind::rig) {
        preloadRig(body);
        return;
    }
    for (json const& track : jsonRead::array(body, "tracks"))
        if (json const* rig = jsonRead::find(track, "rig")) preloadRig(*rig);
}

void Engine::preloadPresets(std::span<std::string const> paths) {
    std::vector<std::shared_ptr<AssetLoad>> loads;
    if (prepared)
        for (std::string const& path : paths.first(std::min(paths.size(), maxPresetPreloads)))
            preloadPreset(path, loads);
    presetPreloads = std::move(loads);  // releases the loads kept before
}

}  // namespace kv
