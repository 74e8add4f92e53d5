#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

/// The ordered folders that asset paths are looked up in: the user library, the pack
/// folders and the factory content. A plain value: built by `under`, replaced whole by
/// the engine after each pack reload, copied freely across threads (each load and each
/// listing works on its own copy). Only `under` touches the file system.
struct AssetLocations {
    std::filesystem::path userLibrary;                ///< empty: no user library
    std::vector<std::filesystem::path> packFolders;   ///< searched in order; empty entries skipped
    std::filesystem::path factoryFolder;              ///< empty: no factory content
    /// Folder of each installed pack by its id (exact, case-sensitive), for paths
    /// qualified with a pack ("@id/inner/path").
    std::map<std::string, std::filesystem::path, std::less<>> packFolderById;

    /// The folders for a data root: its "Library" folder, every directory directly
    /// inside its "Packs" folder (sorted; a missing folder gives none) and the factory
    /// folder. Leaves `packFolderById` empty. An error while stepping through "Packs"
    /// propagates as std::filesystem::filesystem_error.
    static AssetLocations under(std::filesystem::path const& dataRoot, std::filesystem::path factory);

    /// The full paths where the asset path may lie, in search order; the caller takes the
    /// first regular file. Empty for an unsafe path or a pack that is not installed.
    std::vector<std::filesystem::path> candidates(std::string_view assetPath) const;

    /// The folders `candidates` searches for the path, for a not-found message, e.g.
    /// "the user library, 3 pack folders or the factory content".
    std::string describe(std::string_view assetPath) const;
};

/// Whether a text may be used as an asset path: not empty, not starting with "/", no
/// backslash, colon or NUL anywhere, and no empty, "." or ".." segment between slashes.
bool isSafeAssetPath(std::string_view text) noexcept;

/// The two parts of a pack-qualified asset path, as views into the text given.
struct PackPath {
    std::string_view packId;
    std::string_view inner;
};

/// "@id/inner" with a non-empty id and a non-empty inner path gives both parts; any
/// other text gives nothing.
std::optional<PackPath> packPathOf(std::string_view text) noexcept;

/// A text that may stand as an asset reference in a stored file: a safe path, or "@pack/"
/// and a safe path inside that pack ("@" without a "/" after a pack id is judged as a
/// plain path).
bool isAssetReference(std::string_view text) noexcept;

enum class Platform : std::int32_t { macOS = 0, windows = 1, linux = 2 };

/// A variable's value, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The per-user data folder of a platform: HOME/Library/Application Support/Korvel on
/// macOS, APPDATA/Korvel on Windows, XDG_DATA_HOME/korvel or else
/// HOME/.local/share/korvel on Linux. Nothing when the variables it needs are not set
/// or the value names no platform.
std::optional<std::filesystem::path> userDataRoot(Platform platform, EnvironmentLookup const& environment);

/// The same for the platform this build runs on, from the process environment; a
/// variable set to an empty text counts as not set.
std::optional<std::filesystem::path> userDataRoot();

}  // namespace kv
