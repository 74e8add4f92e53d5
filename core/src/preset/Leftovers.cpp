#include "kv/preset/Leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

namespace kv::preset {
namespace fs = std::filesystem;

namespace {

bool isOlderThan(fs::path const& path, fs::file_time_type limit) {
    std::error_code failed;
    fs::file_time_type const written = fs::last_write_time(path, failed);
    return !failed && written < limit;
}

/// A save's hidden ".<name>.<pid>-<n>.part", or (when `imports` may be there) an
/// import's "<name>.partial".
bool isTemporaryFileName(std::string const& name, bool imports) {
    if (name.size() > 6 && name.front() == '.' && name.ends_with(".part")) return true;
    return imports && name.size() > 8 && name.ends_with(".partial");
}

/// Whether `path` lies inside `folder`, compared by components.
bool isInside(fs::path const& path, fs::path const& folder) {
    fs::path const relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

/// The folders directly in `folder` (links are not followed) whose names begin with one
/// of `prefixes`.
std::vector<fs::path> foldersNamed(fs::path const& folder, std::initializer_list<std::string_view> prefixes) {
    std::vector<fs::path> found;
    if (folder.empty()) return found;
    std::error_code failed;
    for (fs::directory_iterator entries(folder, failed); !failed && entries != fs::directory_iterator();
         entries.increment(failed)) {
        std::string const name = entries->path().filename().string();
        std::error_code ignored;
        for (std::string_view const prefix : prefixes)
            if (name.starts_with(prefix) && !entries->is_symlink(ignored) && entries->is_directory(ignored)) {
                found.push_back(entries->path());
                break;
            }
    }
    return found;
}

/// Removes each folder last written before `limit`; the count removed whole.
std::uint64_t removeOlder(std::vector<fs::path> const& folders, fs::file_time_type limit) {
    std::uint64_t removed = 0;
    for (fs::path const& folder : folders) {
        std::error_code ignored;
        if (isOlderThan(folder, limit) && fs::remove_all(folder, ignored) > 0 && !ignored) ++removed;
    }
    return removed;
}

}  // namespace

LeftoversRemoved removeLeftovers(fs::path const& dataRoot, fs::path const& packsFolder, std::chrono::seconds maxAge) {
    LeftoversRemoved removed;
    fs::file_time_type const limit = fs::file_time_type::clock::now() - maxAge;
    std::error_code failed;

    // Gathered first, removed after: the walk must not see its own folder change.
    std::vector<fs::path> parts;
    if (!dataRoot.empty()) {
        fs::recursive_directory_iterator entries(dataRoot, fs::directory_options::skip_permission_denied, failed);
        for (; !failed && entries != fs::recursive_directory_iterator(); entries.increment(failed)) {
            std::error_code ignored;
            // A pack's files are the pack's, whatever their names: only the hidden files of
            // saves are looked for in the packs folder.
            bool const inPacks = !packsFolder.empty() && isInside(entries->path(), packsFolder);
            if (isTemporaryFileName(entries->path().filename().string(), !inPacks) &&
                entries->is_regular_file(ignored) && !entries->is_symlink(ignored))
                parts.push_back(entries->path());
        }
    }
    for (fs::path const& part : parts) {
        std::error_code ignored;
        if (isOlderThan(part, limit) && fs::remove(part, ignored)) ++removed.files;
    }

    removed.folders = removeOlder(foldersNamed(packsFolder, {".installing-", ".replaced-"}), limit);
    return removed;
}

LeftoversRemoved removeUpdateLeftovers(fs::path const& temporaryFolder, std::chrono::seconds maxAge) {
    fs::file_time_type const limit = fs::file_time_type::clock::now() - maxAge;
    // The temporary folder is shared: only this user's work folders are ours to remove.
    std::vector<fs::path> own;
    for (fs::path const& folder : foldersNamed(temporaryFolder, {updateWorkPrefix})) {
        struct stat status {};
        if (::lstat(folder.c_str(), &status) == 0 && status.st_uid == ::getuid()) own.push_back(folder);
    }
    LeftoversRemoved removed;
    removed.folders = removeOlder(own, limit);
    return removed;
}

}  // namespace kv::preset
