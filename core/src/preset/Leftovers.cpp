#include "kv/preset/Leftovers.h"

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
            std::string const name = entries->path().filename().string();
            std::error_code ignored;
            if (name.size() > 6 && name.front() == '.' && name.ends_with(".part") &&
                entries->is_regular_file(ignored) && !entries->is_symlink(ignored))
                parts.push_back(entries->path());
        }
    }
    for (fs::path const& part : parts) {
        std::error_code ignored;
        if (isOlderThan(part, limit) && fs::remove(part, ignored)) ++removed.files;
    }

    std::vector<fs::path> staging;
    failed.clear();
    if (!packsFolder.empty()) {
        for (fs::directory_iterator entries(packsFolder, failed); !failed && entries != fs::directory_iterator();
             entries.increment(failed)) {
            std::error_code ignored;
            if (entries->path().filename().string().starts_with(".installing-") && !entries->is_symlink(ignored) &&
                entries->is_directory(ignored))
                staging.push_back(entries->path());
        }
    }
    for (fs::path const& folder : staging) {
        std::error_code ignored;
        if (isOlderThan(folder, limit) && fs::remove_all(folder, ignored) > 0 && !ignored) ++removed.folders;
    }
    return removed;
}

}  // namespace kv::preset
