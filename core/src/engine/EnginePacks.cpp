// Packs and asset identities: the registry rebuilt from the built-in modules and the
// packs' modules, and the fingerprint presets record for an asset file.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kv/engine/Engine.h"
#include "kv/preset/Preset.h"

namespace kv {

std::optional<preset::AssetIdentity> Engine::assetIdentity(std::string_view path) const {
    for (std::filesystem::path const& candidate : assetManager.locations().candidates(path)) {
        std::ifstream file(candidate, std::ios::binary);
        if (!file.is_open()) continue;
        std::uint64_t hash = 14695981039346656037ull;
        std::uint64_t size = 0;
        char buffer[65536];
        while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
            for (std::streamsize i = 0; i < file.gcount(); ++i) {
                hash ^= static_cast<unsigned char>(buffer[i]);
                hash *= 1099511628211ull;
            }
            size += static_cast<std::uint64_t>(file.gcount());
        }
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        return preset::AssetIdentity{hex, size};
    }
    return std::nullopt;
}

void Engine::reloadPacks() {
    if (!options.packSource || options.packsFolder.empty()) return;
    bool const first = packsRevision == 0;
    packFingerprint = options.packSource->fingerprint(options.packsFolder);
    lastPackCheck = std::chrono::steady_clock::now();
    PackSource::Scan scan = options.packSource->scan(options.packsFolder);
    packs = std::move(scan.packs);
    packProblems = std::move(scan.problems);
    registry.removePackModules();
    for (ModuleFactory& factory : scan.modules) (void)registry.add(std::move(factory));
    if (options.nativeModules)
        for (ModuleFactory& factory : scan.nativeModules) (void)registry.add(std::move(factory));
    pressCache.clear();
    for (auto const& track : tracks)
        if (!track->id.empty() && !track->leaving) track->stale = true;
    ++packsRevision;
    if (!first) {
        presetLibrary.refresh(assetManager.locations());
        modulePresetLibrary.refresh(assetManager.locations());
        setlistLibrary.refresh(assetManager.locations());
    }
}

}  // namespace kv
