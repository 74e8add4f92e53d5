/*
 * Finds the packs under one folder and reads each with readPack, collecting packs, folders and
 * problems in one Scan. A pack that fails is reported and passed over, so the others still load.
 * Folders are visited in sorted order, which settles who keeps an id that two packs claim: the
 * first one read.
 */
#include "kv/pack/Scan.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "kv/base/FileNames.h"
#include "kv/base/Utf8.h"
#include "kv/pack/PackFolder.h"

namespace kv::pack {

namespace fs = std::filesystem;

namespace {

/// The visible subfolders of the packs folder (links followed), in byte order. An error
/// while listing keeps what was listed so far, so a reload never fails on it.
std::vector<fs::path> visibleFolders(fs::path const& packsFolder) {
    std::vector<fs::path> folders;
    std::error_code error;
    fs::directory_iterator entry(packsFolder, error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        if (isHidden(entry->path()) || !isValidUtf8(entry->path().filename().native())) continue;
        std::error_code typeError;
        if (entry->is_directory(typeError)) folders.push_back(entry->path());
    }
    std::sort(folders.begin(), folders.end(),
              [](fs::path const& a, fs::path const& b) { return a.native() < b.native(); });
    return folders;
}

}  // namespace

Scan scan(fs::path const& packsFolder) {
    Scan result;
    if (packsFolder.empty()) return result;
    // Set before looking inside, so folders without a pack.json are listed too.
    result.folders = visibleFolders(packsFolder);

    std::map<std::string, std::string, std::less<>> folderOfId;
    for (fs::path const& folder : result.folders) {
        std::error_code error;
        // symlink_status does not follow the link, so a pack.json that is a dangling link still
        // counts as present and is reported through readPack. A folder with none at all is passed
        // over in silence.
        if (!fs::exists(fs::symlink_status(folder / "pack.json", error))) continue;
        std::string const name = quotedName(folder.filename().native());
        std::string problem;
        std::optional<Pack> pack = readPack(folder, problem);
        if (!pack) {
            result.problems.push_back("the pack in " + name + " was not loaded: " + problem);
            continue;
        }
        // Only packs that loaded get here, so a broken pack does not reserve its id.
        auto const [earlier, added] = folderOfId.emplace(pack->info.id, name);
        if (!added) {
            result.problems.push_back("the pack in " + name + " was not loaded: the pack in " +
                                      earlier->second + " has the same id, " + quotedName(pack->info.id));
            continue;
        }
        result.packs.push_back(std::move(*pack));
    }
    return result;
}

}  // namespace kv::pack
