// The setlist library's list: one-stage rescans, and the saves, moves and removals that
// change the list at once.

#include "kv/setlist/Library.h"

#include <system_error>
#include <utility>

#include "kv/base/Json.h"
#include "kv/preset/LibraryFiles.h"
#include "kv/preset/LibraryFolders.h"
#include "kv/setlist/SetlistPath.h"

namespace kv::setlist {

namespace fs = std::filesystem;

namespace {

bool removeSetlistFile(fs::path const& file, std::error_code& error) {
    return fs::remove(file, error);
}

/// Times are left out: a touched file that holds the same setlist is no change.
bool sameSetlist(Entry const& a, Entry const& b) {
    return a.path == b.path && a.source == b.source && a.setlist == b.setlist;
}

}  // namespace

Library::Library(WorkerPool& pool_) : Library(pool_, &removeSetlistFile) {}

Library::Library(WorkerPool& pool_, detail::RemoveFile removeFile_)
    : state(std::make_shared<State>()), pool(pool_), removeFile(removeFile_) {}

void Library::refresh(AssetLocations locations) {
    preset::postScan<Entry>(
        pool, state, std::move(locations), [](AssetLocations const& folders) { return scan(folders); },
        sameSetlist);
}

std::vector<Entry> Library::entries() const {
    return state->entries();
}

bool Library::takeChanged() {
    return state->takeChanged();
}

SaveResult Library::save(AssetLocations const& locations, Setlist const& setlist, std::string_view replace) {
    auto failed = [](std::string error) { return SaveResult{{}, std::move(error)}; };
    if (locations.userLibrary.empty()) return failed("there is no user library to save setlists in");
    // What is saved must read back: the same checks as a file from elsewhere.
    json const document = toJson(setlist);
    if (ReadResult const check = read(document); !check) return failed(check.error);

    std::string const replaced(replace);
    if (!replaced.empty()) {
        if (!isSetlistPath(replaced)) return failed("can't save over '" + replaced + "'");
        std::error_code error;
        bool const userHolds = fs::exists(fs::symlink_status(locations.userLibrary / replaced, error));
        if (!userHolds && preset::isTaken(locations, replaced))
            return failed("'" + replaced +
                          "' came with Korvel or a pack and can't be changed: save a copy instead");
    }

    std::string const base = preset::fileNameFor(setlist.name);
    std::string path;
    for (int n = 1; n <= 99 && path.empty(); ++n) {
        std::string candidate = "setlists/" + base;
        if (n > 1) candidate.append(" (").append(std::to_string(n)).append(")");
        candidate.append(".kvsetlist");
        // Its own old path stays free for it; any other taken name is never overwritten.
        if (candidate == replaced || !preset::isTaken(locations, candidate)) path = std::move(candidate);
    }
    if (path.empty()) return failed("there are too many setlists called '" + base + "' already");

    fs::path const file = locations.userLibrary / path;
    bool written = false;
    try {
        written = preset::writeAtomically(file, document.dump(2));
    } catch (json::exception const&) {
        written = false;  // text that is not UTF-8 can't be written as JSON
    }
    if (!written) return failed("the setlist could not be written to " + file.string());

    bool const moved = !replaced.empty() && replaced != path;
    if (moved) {
        // The new file stands; an old one that will not go is only left behind.
        std::error_code ignored;
        (void)removeFile(locations.userLibrary / replaced, ignored);
    }
    Entry entry{path, "user", setlist, preset::modifiedSeconds(file).value_or(0)};
    state->change(
        [&](std::vector<Entry>& list) {
            if (moved) preset::eraseByPath(list, replaced);
            preset::placeByPath(list, std::move(entry));
        },
        [](std::vector<Entry> const&) {});
    refresh(locations);
    return {std::move(path), {}};
}

std::optional<std::string> Library::remove(AssetLocations const& locations, std::string_view path) {
    std::string const missing = "there is no setlist '" + std::string(path) + "'";
    if (!isSetlistPath(path)) return missing;
    if (std::optional<std::error_code> const error = preset::removeUserFile(locations, path, removeFile)) {
        if (*error) return "the setlist could not be removed: " + error->message();
        state->change([path](std::vector<Entry>& list) { preset::eraseByPath(list, path); },
                      [](std::vector<Entry> const&) {});
        refresh(locations);
        return std::nullopt;
    }
    if (preset::isTaken(locations, path)) return "setlists that came with Korvel or a pack can't be removed";
    return missing;
}

}  // namespace kv::setlist
