#include "kv/setlist/SetlistPath.h"

#include "kv/assets/AssetLocations.h"

namespace kv::setlist {

bool isSetlistPath(std::string_view path) noexcept {
    constexpr std::string_view folder = "setlists/";
    constexpr std::string_view extension = ".kvsetlist";
    if (path.size() < folder.size() + 1 || !path.starts_with(folder)) return false;
    // The shortest path, "setlists/a.kvsetlist", keeps one byte for the name.
    if (path.size() < folder.size() + 1 + extension.size() || !path.ends_with(extension)) return false;
    if (!isSafeAssetPath(path)) return false;
    return path.find('/', folder.size()) == std::string_view::npos;
}

}  // namespace kv::setlist
