// The preset library's list: rescans in two stages (the index cache, then the scan),
// and the saves and removals that change the list at once.

#include "kv/preset/Library.h"

#include <system_error>
#include <utility>

#include "ReadJson.h"
#include "kv/preset/LibraryFiles.h"
#include "kv/preset/LibraryFolders.h"
#include "kv/preset/LibraryPath.h"

namespace kv::preset {

namespace fs = std::filesystem;

namespace {

bool removeWithSystem(fs::path const& file, std::error_code& error) {
    return fs::remove(file, error);
}

/// Meta, kind and modules are left out: a file that kept its size and time is taken to
/// hold what it held.
bool sameFileState(Entry const& a, Entry const& b) {
    return a.path == b.path && a.source == b.source && a.size == b.size && a.modified == b.modified;
}

/// Only under the State's mutex, so two writes of the index never overlap. A failure
/// is dropped: the index is only a cache.
void writeIndex(fs::path const& index, std::span<Entry const> entries) {
    if (index.empty()) return;
    (void)writeAtomically(index, indexText(entries));
}

std::optional<std::vector<Entry>> loadIndex(fs::path const& index) {
    if (index.empty()) return std::nullopt;
    std::error_code error;
    std::uint64_t const size = fs::file_size(index, error);
    if (error) return std::nullopt;
    std::string ignored;
    std::optional<std::string> const text = detail::readText(index, size, ignored);
    if (!text) return std::nullopt;
    return readIndex(*text);
}

/// What one rescan carries from stage to stage.
struct Rescan {
    std::shared_ptr<Library::State> state;
    WorkerPool* pool = nullptr;
    fs::path index;
    std::uint64_t generation = 0;
    AssetLocations locations;
};

/// The second stage: scan without the mutex, then publish when no newer scan, save or
/// removal has published meanwhile (the index is rewritten with it).
void scanAndPublish(Rescan const& job, std::vector<Entry> const& previous) {
    std::vector<Entry> list;
    try {
        list = scan(job.locations, previous);
    } catch (...) {
        // Out of memory, say: the scan ends without a result rather than counting for ever.
        job.state->endScan();
        return;
    }
    job.state->publish(job.generation, std::move(list), true, sameFileState,
                       [&job](std::vector<Entry> const& entries) { writeIndex(job.index, entries); });
}

/// The first stage: the published list, or the index cache when nothing is listed yet.
/// A first list from the index is shown at once and the scan queued behind it, so the
/// list appears before any preset file is opened.
void startRescan(Rescan job) {
    std::vector<Entry> previous = job.state->entries();
    if (previous.empty()) {
        std::optional<std::vector<Entry>> cached;
        try {
            cached = loadIndex(job.index);
        } catch (...) {
            cached.reset();
        }
        if (cached && job.state->seed(*cached)) {
            WorkerPool& pool = *job.pool;
            pool.post([job = std::move(job), cached = std::move(*cached)] { scanAndPublish(job, cached); });
            return;
        }
        if (cached) previous = std::move(*cached);
    }
    scanAndPublish(job, previous);
}

}  // namespace

Library::Library(WorkerPool& pool_) : Library(pool_, &removeWithSystem) {}

Library::Library(WorkerPool& pool_, detail::RemoveFile removeFile_)
    : state(std::make_shared<State>()), pool(pool_), removeFile(removeFile_) {}

void Library::refresh(AssetLocations locations) {
    std::uint64_t const generation = state->request(true);
    fs::path index = indexFile(locations);
    pool.post([job = Rescan{state, &pool, std::move(index), generation, std::move(locations)}]() mutable {
        startRescan(std::move(job));
    });
}

std::vector<Entry> Library::entries() const {
    return state->entries();
}

bool Library::scanning() const {
    return state->scanning();
}

bool Library::takeChanged() {
    return state->takeChanged();
}

SaveResult Library::save(AssetLocations const& locations, json const& preset, std::string_view folder,
                         std::string_view replace) {
    auto failed = [](std::string error) { return SaveResult{{}, std::move(error)}; };
    if (locations.userLibrary.empty()) return failed("there is no user library to save presets in");
    std::optional<Summary> summary = summarize(preset);
    if (!summary) return failed("that is not a preset");

    std::string path;
    if (!replace.empty()) {
        if (!isLibraryPath(replace)) return failed("can't save over '" + std::string(replace) + "'");
        std::error_code error;
        bool const userHolds = fs::exists(fs::symlink_status(locations.userLibrary / replace, error));
        if (!userHolds && isTaken(locations, replace))
            return failed("'" + std::string(replace) +
                          "' came with Korvel or a pack and can't be changed: save a copy instead");
        path = replace;
    } else {
        if (std::string problem = folderProblem(folder); !problem.empty()) return failed(std::move(problem));
        std::string const base = fileNameFor(summary->meta.name);
        std::string prefix("presets/");
        if (!folder.empty()) prefix.append(folder).append("/");
        for (int n = 1; n <= 99 && path.empty(); ++n) {
            std::string candidate = prefix + base;
            if (n > 1) candidate.append(" (").append(std::to_string(n)).append(")");
            candidate.append(".kvpreset");
            if (!isTaken(locations, candidate)) path = std::move(candidate);
        }
        if (path.empty()) return failed("there are too many presets called '" + base + "' already");
    }

    fs::path const file = locations.userLibrary / path;
    bool written = false;
    try {
        written = writeAtomically(file, preset.dump(2));
    } catch (json::exception const&) {
        written = false;  // text that is not UTF-8 can't be written as JSON
    }
    if (!written) return failed("the preset could not be written to " + file.string());

    std::error_code error;
    std::uint64_t const size = fs::file_size(file, error);
    Entry entry{path,     "user", summary->kind, std::move(summary->meta), std::move(summary->modules),
                modifiedSeconds(file).value_or(0), error ? 0 : size};
    fs::path const index = indexFile(locations);
    state->change([&entry](std::vector<Entry>& list) { placeByPath(list, std::move(entry)); },
                  [&index](std::vector<Entry> const& list) { writeIndex(index, list); });
    refresh(locations);
    return {std::move(path), {}};
}

std::optional<std::string> Library::remove(AssetLocations const& locations, std::string_view path) {
    std::string const missing = "there is no preset '" + std::string(path) + "'";
    if (!isLibraryPath(path)) return missing;
    if (std::optional<std::error_code> const error = removeUserFile(locations, path, removeFile)) {
        if (*error) return "the preset could not be removed: " + error->message();
        fs::path const index = indexFile(locations);
        state->change([path](std::vector<Entry>& list) { eraseByPath(list, path); },
                      [&index](std::vector<Entry> const& list) { writeIndex(index, list); });
        refresh(locations);
        return std::nullopt;
    }
    if (isTaken(locations, path)) return "presets that came with Korvel or a pack can't be removed";
    return missing;
}

}  // namespace kv::preset
