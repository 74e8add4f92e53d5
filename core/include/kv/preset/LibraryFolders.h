#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace kv {
struct AssetLocations;
}

/// The folder rules every library's scan and lookup share: the sources in their order
/// (user library, each pack, factory content), the walk of a source's folder with the
/// names and links it leaves out, file times in Unix seconds, and finding or testing a
/// library path. Free functions without state; any thread; they read the file system
/// and never throw for what they find there.
namespace kv::preset {

/// One folder a library lists from, and the source name its entries carry.
struct LibrarySource {
    std::filesystem::path folder;
    std::string_view name;  ///< "user", "pack" or "factory"
};

/// The user library ("user"), each pack folder in order ("pack") and the factory
/// content ("factory"), leaving out empty folders.
std::vector<LibrarySource> librarySources(AssetLocations const& locations);

/// Names beginning with "." are hidden: their folders are not entered, their files not
/// listed.
bool isHiddenName(std::string_view name) noexcept;

/// The file's last modification in whole seconds since 1970-01-01 UTC, truncated toward
/// zero, following links; nothing when it can't be read. Read from the inode, since the
/// standard library's file clock does not count from 1970.
std::optional<std::int64_t> modifiedSeconds(std::filesystem::path const& file) noexcept;

/// One file a walk found: its directory entry and two paths below the root with "/"
/// between segments, both valid UTF-8: as walked, and with every link resolved.
struct WalkedFile {
    std::filesystem::directory_entry const& entry;
    std::string_view name;      ///< the file name as the folder lists it
    std::string_view walked;    ///< the path as walked, e.g. "Blues/Lead.kvpreset"
    std::string_view resolved;  ///< where it really lies below the (resolved) root
};

/// Gives false to end the walk.
using WalkVisitor = std::function<bool(WalkedFile const&)>;

/// Walks `root` (nothing when it is not a folder), entering at most `maxDepth` levels
/// of folders below it (0: only its own files), in the order the file system gives.
/// Hidden folders and folders whose names are not UTF-8 are not entered, links to
/// folders are not followed and folders that deny access are skipped; an error of the
/// walk ends it quietly. `visit` sees every regular file (a link to one counts) whose
/// name is not hidden, whose paths are UTF-8 and which, links resolved, lies inside the
/// root.
void walkLibraryFolder(std::filesystem::path const& root, std::uint32_t maxDepth, WalkVisitor const& visit);

/// Removes the user library's regular file at a library path with `removeFile`. Nothing
/// when the user library holds no regular file there (the caller then says why); else the
/// removal's error, empty when the file went.
std::optional<std::error_code> removeUserFile(AssetLocations const& locations, std::string_view path,
                                              bool (*removeFile)(std::filesystem::path const&,
                                                                 std::error_code&));

/// The file a library path names: the first library folder (user, each pack, factory)
/// that holds it as a regular file which, links resolved, lies inside that folder; the
/// resolved path, so what is opened is what was checked. Nothing for an unsafe or
/// pack-qualified path, or when no folder holds it. Callers test their own path rules
/// first.
std::optional<std::filesystem::path> firstLibraryFile(AssetLocations const& locations, std::string_view path);

/// Whether any library folder holds something (file, folder, link, anything) at the
/// path; false for an unsafe path. New files take only names that no source has, so a
/// user file never hides a pack's or the factory's.
bool isTaken(AssetLocations const& locations, std::string_view path);

}  // namespace kv::preset
