/*
 * Finds, walks and deletes files in the folders that make up the library. The sources stand in a
 * fixed order, user first, then packs, then factory, and a lookup ends at the first one that holds
 * the path. The walk gives its visitor both the path where a file was met and the path where it
 * really lies, so a caller can tell links to the same file apart from separate files. File system
 * errors end as an empty answer or a skipped file, while a removal hands its error code back.
 */
#include "kv/preset/LibraryFolders.h"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "kv/assets/AssetLocations.h"
#include "kv/base/Utf8.h"
#include "kv/pack/HoldsFile.h"

namespace kv::preset {

namespace fs = std::filesystem;

// This order is the precedence. Empty folders are left out, since a relative path joined to one
// would point into the working directory.
std::vector<LibrarySource> librarySources(AssetLocations const& locations) {
    std::vector<LibrarySource> sources;
    if (!locations.userLibrary.empty()) sources.push_back({locations.userLibrary, "user"});
    for (fs::path const& folder : locations.packFolders)
        if (!folder.empty()) sources.push_back({folder, "pack"});
    if (!locations.factoryFolder.empty()) sources.push_back({locations.factoryFolder, "factory"});
    return sources;
}

bool isHiddenName(std::string_view name) noexcept {
    return name.starts_with('.');
}

std::optional<std::int64_t> modifiedSeconds(fs::path const& file) noexcept {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    // The seconds count down for times before 1970 while the nanoseconds count up:
    // truncating toward zero takes one second back off.
    std::int64_t seconds = info.st_mtim.tv_sec;
    // A time of -1.5 s is held as -2 s and 500000000 ns, and gives -1.
    if (seconds < 0 && info.st_mtim.tv_nsec > 0) ++seconds;
    return seconds;
}

void walkLibraryFolder(fs::path const& root, std::uint32_t maxDepth, WalkVisitor const& visit) {
    std::error_code error;
    if (!fs::is_directory(root, error) || error) return;
    // Real paths are compared with the real root, so a root reached through a link still yields
    // paths inside it.
    fs::path const realRoot = fs::canonical(root, error);
    if (error) return;
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
    if (error) return;
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error) return;
        fs::directory_entry const& entry = *walk;
        std::string const name = entry.path().filename().native();
        std::error_code typeError;
        // A link to a folder counts as a folder too, and the walk's options don't follow it, so
        // its contents are not visited through the link.
        if (entry.is_directory(typeError)) {
            // Entries directly in the root have depth 0, so a `maxDepth` of 0 keeps the walk in
            // the root itself.
            if (isHiddenName(name) || !isValidUtf8(name) ||
                static_cast<std::uint32_t>(walk.depth()) >= maxDepth)
                walk.disable_recursion_pending();
            continue;
        }
        if (isHiddenName(name) || !entry.is_regular_file(typeError)) continue;
        std::string const walked = entry.path().lexically_relative(root).generic_string();
        fs::path const real = fs::canonical(entry.path(), typeError);
        if (typeError) continue;  // vanished, or a link that leads nowhere
        std::string const resolved = real.lexically_relative(realRoot).generic_string();
        // A link out of the root resolves to something like "../x.kvpreset" and is skipped.
        if (resolved.empty() || resolved == "." || resolved.starts_with("../") || resolved == "..") continue;
        if (!isValidUtf8(walked) || !isValidUtf8(resolved)) continue;
        if (!visit(WalkedFile{entry, name, walked, resolved})) return;
    }
}

std::optional<fs::path> firstLibraryFile(AssetLocations const& locations, std::string_view path) {
    for (LibrarySource const& source : librarySources(locations))
        if (auto file = pack::heldFile(source.folder, path)) return file;
    return std::nullopt;
}

bool isTaken(AssetLocations const& locations, std::string_view path) {
    if (!isSafeAssetPath(path)) return false;
    // The status of the link itself is asked for, so a link that leads nowhere still takes its
    // name.
    for (fs::path const& candidate : locations.candidates(path)) {
        std::error_code error;
        if (fs::exists(fs::symlink_status(candidate, error))) return true;
    }
    return false;
}

// Three outcomes: nothing when the user library holds no regular file there, a zero code when it
// was removed, and any other code when the removal failed.
std::optional<std::error_code> removeUserFile(AssetLocations const& locations, std::string_view path,
                                              bool (*removeFile)(fs::path const&, std::error_code&)) {
    if (locations.userLibrary.empty()) return std::nullopt;
    fs::path const file = locations.userLibrary / path;
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    error.clear();
    bool const removed = removeFile(file, error);
    // The file went away between the check and the removal; without a code of its own this would
    // read as success.
    if (!error && !removed) error = std::make_error_code(std::errc::no_such_file_or_directory);
    return error;
}

}  // namespace kv::preset
