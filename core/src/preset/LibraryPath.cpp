#include "kv/preset/LibraryPath.h"

#include "kv/assets/AssetLocations.h"
#include "kv/pack/HoldsFile.h"

namespace kv::preset {

bool isLibraryPath(std::string_view path) noexcept {
    return path.size() > 17 && path.starts_with("presets/") && path.ends_with(".kvpreset") &&
           isSafeAssetPath(path);
}

std::optional<std::filesystem::path> libraryFile(AssetLocations const& locations, std::string_view path) {
    if (!isLibraryPath(path)) return std::nullopt;
    auto inside = [path](std::filesystem::path const& folder) {
        return folder.empty() ? std::nullopt : pack::heldFile(folder, path);
    };
    if (auto file = inside(locations.userLibrary)) return file;
    for (std::filesystem::path const& folder : locations.packFolders)
        if (auto file = inside(folder)) return file;
    return inside(locations.factoryFolder);
}

}  // namespace kv::preset
