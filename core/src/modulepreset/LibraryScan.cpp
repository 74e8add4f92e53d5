// The module preset library's reading side: the scan of every source, one file read by
// its library path, and an entry's listing object.

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "kv/base/ReadFile.h"
#include "LibraryJson.h"
#include "kv/modulepreset/Library.h"
#include "kv/modulepreset/ModulePresetPath.h"
#include "kv/preset/LibraryFolders.h"

namespace kv::modulepreset {

namespace fs = std::filesystem;

namespace {

/// The most a scan lists.
constexpr std::size_t maxScanned = 5000;

/// Below "presets/modules": the module's folder and one sub-folder in it.
constexpr std::uint32_t moduleFolderDepth = 2;

}  // namespace

namespace detail {

std::string_view moduleFolderOf(std::string_view path) noexcept {
    std::string_view const rest = path.substr(std::min(path.size(), folderName.size() + 1));
    return rest.substr(0, rest.find('/'));
}

}  // namespace detail

std::vector<Entry> scan(AssetLocations const& locations) {
    std::vector<Entry> list;
    // Claimed before the file is read, so a user file that can't be read still hides a
    // pack's or the factory's file of the same path.
    std::set<std::string, std::less<>> claimed;
    for (preset::LibrarySource const& source : preset::librarySources(locations)) {
        if (list.size() >= maxScanned) break;
        preset::walkLibraryFolder(
            source.folder / folderName, moduleFolderDepth, [&](preset::WalkedFile const& found) {
                if (list.size() >= maxScanned) return false;
                if (!found.name.ends_with(fileEnding)) return true;
                std::string path(folderName);
                path.append("/").append(found.walked);
                // Also leaves out files directly in "presets/modules", module folders that are
                // no module ids and sub-folders that can't hold module presets.
                if (!isModulePresetPath(path) || !claimed.insert(path).second) return true;
                std::optional<json> const document = kv::readJsonFile(found.entry.path(), detail::maxFileBytes);
                if (!document) return true;
                ReadResult read = modulepreset::read(*document);
                if (!read || read.preset->module != detail::moduleFolderOf(path)) return true;
                std::int64_t const modified = preset::modifiedSeconds(found.entry.path()).value_or(0);
                list.push_back(
                    Entry{std::move(path), std::string(source.name), std::move(*read.preset), modified});
                return true;
            });
    }
    std::sort(list.begin(), list.end(), [](Entry const& a, Entry const& b) { return a.path < b.path; });
    return list;
}

ReadResult readFile(AssetLocations const& locations, std::string_view path) {
    auto failed = [](std::string error) { return ReadResult{std::nullopt, std::move(error)}; };
    if (!isModulePresetPath(path)) return failed("there is no module preset '" + std::string(path) + "'");
    // Only the first file is tried: a damaged user copy is not replaced by a pack's.
    std::optional<fs::path> const file = preset::firstLibraryFile(locations, path);
    if (!file) return failed("there is no module preset '" + std::string(path) + "'");
    std::string const cannot = "'" + std::string(path) + "' can't be opened: ";
    std::optional<json> const document = kv::readJsonFile(*file, detail::maxFileBytes);
    if (!document) return failed(cannot + "it is not a module preset file");
    ReadResult read = modulepreset::read(*document);
    if (!read) return failed(cannot + read.error);
    if (read.preset->module != detail::moduleFolderOf(path))
        return failed(cannot + "it is filed under another module");
    return read;
}

json toJson(Entry const& entry) {
    return {{"path", entry.path},
            {"source", entry.source},
            {"modified", entry.modified},
            {"preset", toJson(entry.preset)}};
}

}  // namespace kv::modulepreset
