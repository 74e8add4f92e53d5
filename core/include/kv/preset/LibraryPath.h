#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kv {
struct AssetLocations;
}

/// Preset library paths and the files they name. A library path comes from outside
/// (sessions, shared bundles, setlists), so it is resolved only inside the library
/// folders, with the safety rules of asset paths. Any thread; reads the file system.
namespace kv::preset {

/// "presets/", zero or more folders, a file name ending in ".kvpreset", longer than 17
/// characters and safe as an asset path (no absolute path, no "." or ".." segment, no
/// backslash, colon or NUL).
bool isLibraryPath(std::string_view path) noexcept;

/// The file a library path names: the first library folder (the user library, each
/// pack folder in order, the factory content) that holds it as a regular file which,
/// with every symbolic link resolved, still lies inside that folder. Nothing for a path
/// that is no library path, or that no folder holds. The result is the resolved path,
/// so what is opened is what was checked.
std::optional<std::filesystem::path> libraryFile(AssetLocations const& locations, std::string_view path);

}  // namespace kv::preset
