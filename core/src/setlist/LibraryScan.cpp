// The setlist library's read side: the flat scan of every source's setlists folder, and
// reading one setlist file by its library path.

#include <algorithm>
#include <set>
#include <system_error>

#include "kv/base/Json.h"
#include "kv/base/ReadFile.h"
#include "kv/preset/LibraryFolders.h"
#include "kv/setlist/Library.h"
#include "kv/setlist/SetlistPath.h"

namespace kv::setlist {

namespace fs = std::filesystem;

namespace {

/// A setlist is a short list; a larger file is not opened.
constexpr std::uintmax_t maxSetlistBytes = 1048576;
constexpr std::size_t maxListedSetlists = 1000;
constexpr std::string_view setlistEnding = ".kvsetlist";

}  // namespace

std::vector<Entry> scan(AssetLocations const& locations) {
    std::vector<Entry> list;
    std::set<std::string, std::less<>> claimed;
    for (preset::LibrarySource const& source : preset::librarySources(locations)) {
        if (list.size() >= maxListedSetlists) break;
        // Setlists have no subfolders: only the folder's own files are listed.
        preset::walkLibraryFolder(source.folder / "setlists", 0, [&](preset::WalkedFile const& found) {
            if (list.size() >= maxListedSetlists) return false;
            if (found.name.size() < setlistEnding.size() || !found.name.ends_with(setlistEnding)) return true;
            std::string path("setlists/");
            path.append(found.name);
            if (!isSetlistPath(path) || claimed.contains(path)) return true;
            // Claimed before reading: a user file that fails to read still hides the
            // pack's or the factory's setlist of that name.
            claimed.insert(path);
            std::optional<json> const document = kv::readJsonFile(found.entry.path(), maxSetlistBytes);
            if (!document) return true;
            ReadResult read = setlist::read(*document);
            if (!read) return true;
            list.push_back(Entry{std::move(path), std::string(source.name), std::move(*read.setlist),
                                 preset::modifiedSeconds(found.entry.path()).value_or(0)});
            return true;
        });
    }
    std::sort(list.begin(), list.end(), [](Entry const& a, Entry const& b) { return a.path < b.path; });
    return list;
}

ReadResult readFile(AssetLocations const& locations, std::string_view path) {
    std::string const quoted = "'" + std::string(path) + "'";
    if (!isSetlistPath(path)) return ReadResult::failure("there is no setlist " + quoted);
    std::optional<fs::path> const file = preset::firstLibraryFile(locations, path);
    if (!file) return ReadResult::failure("there is no setlist " + quoted);
    std::optional<json> const document = kv::readJsonFile(*file, maxSetlistBytes);
    if (!document) return ReadResult::failure(quoted + " can't be opened: it is not a setlist file");
    ReadResult result = read(*document);
    if (!result) return ReadResult::failure(quoted + " can't be opened: " + result.error);
    return result;
}

json toJson(Entry const& entry) {
    return json{{"path", entry.path},
                {"source", entry.source},
                {"modified", entry.modified},
                {"setlist", toJson(entry.setlist)}};
}

}  // namespace kv::setlist
