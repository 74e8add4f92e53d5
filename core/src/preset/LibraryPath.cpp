/*
 * Keeps lookups to paths shaped like a preset's before any source is searched.
 */
#include "kv/preset/LibraryPath.h"

#include "kv/assets/AssetLocations.h"
#include "kv/preset/LibraryFolders.h"

namespace kv::preset {

bool isLibraryPath(std::string_view path) noexcept {
    // "presets/" and ".kvpreset" take 17 bytes, so a longer path has a name between them.
    return path.size() > 17 && path.starts_with("presets/") && path.ends_with(".kvpreset") &&
           isSafeAssetPath(path);
}

std::optional<std::filesystem::path> libraryFile(AssetLocations const& locations, std::string_view path) {
    if (!isLibraryPath(path)) return std::nullopt;
    return firstLibraryFile(locations, path);
}

}  // namespace kv::preset
