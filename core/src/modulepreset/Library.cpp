// The module preset library's list and its writing side: rescans, and the saves, moves
// and removals that change the user library and the list at once.

#include "kv/modulepreset/Library.h"

#include <utility>

#include "LibraryJson.h"
#include "kv/base/ReadFile.h"
#include "kv/modulepreset/ModulePresetPath.h"
#include "kv/preset/LibraryFiles.h"
#include "kv/preset/LibraryFolders.h"

namespace kv::modulepreset {

namespace fs = std::filesystem;

namespace {

bool removeWithSystem(fs::path const& file, std::error_code& error) {
    return fs::remove(file, error);
}

void renameWithSystem(fs::path const& from, fs::path const& to, std::error_code& error) {
    fs::rename(from, to, error);
}

/// File times are left out: a rescan that finds the same presets with newer times
/// replaces the list but does not tell anyone it changed.
bool sameListing(Entry const& a, Entry const& b) {
    return a.path == b.path && a.source == b.source && a.preset == b.preset;
}

/// The preset as it would be read back from its file: checked, booleans as numbers. That
/// is what is written and listed.
ReadResult readBack(ModulePreset const& preset) {
    return read(toJson(preset));
}

/// The user library's file of a library path; empty without a user library.
fs::path userFileOf(AssetLocations const& locations, std::string_view path) {
    if (locations.userLibrary.empty()) return {};
    return locations.userLibrary / path;
}

/// Whether the user library holds anything at all at the path (an error counts as no).
bool userHoldsAnything(fs::path const& file) {
    std::error_code error;
    return !file.empty() && fs::exists(fs::symlink_status(file, error)) && !error;
}

bool isUserFile(fs::path const& file) {
    std::error_code error;
    return !file.empty() && fs::is_regular_file(file, error);
}

/// " in 'folder'", or nothing for the module's own folder.
std::string placeOf(std::string const& folder) {
    return folder.empty() ? std::string() : " in '" + folder + "'";
}

/// Blanks (spaces only) off both ends.
std::string trimBlanks(std::string const& text) {
    std::size_t const first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

namespace detail {

LibraryCalls systemLibraryCalls() {
    return {&removeWithSystem, &renameWithSystem, kv::detail::systemFileCalls(),
            [](AssetLocations const& locations) { return scan(locations); }};
}

}  // namespace detail

Library::Library(WorkerPool& pool_) : Library(pool_, detail::systemLibraryCalls()) {}

Library::Library(WorkerPool& pool_, detail::LibraryCalls calls_)
    : state(std::make_shared<State>()), pool(pool_), calls(std::move(calls_)) {}

void Library::refresh(AssetLocations locations) {
    preset::postScan<Entry>(pool, state, std::move(locations), calls.scan, &sameListing);
}

std::vector<Entry> Library::entries() const {
    return state->entries();
}

bool Library::takeChanged() {
    return state->takeChanged();
}

void Library::publish(AssetLocations const& locations, std::string_view dropped, std::optional<Entry> added) {
    state->change(
        [&](std::vector<Entry>& list) {
            if (!dropped.empty()) preset::eraseByPath(list, dropped);
            if (added) preset::placeByPath(list, std::move(*added));
        },
        [](std::vector<Entry> const&) {});
    refresh(locations);
}

Library::Saved Library::save(AssetLocations const& locations, ModulePreset const& preset,
                             std::string_view replace) {
    auto failed = [](std::string error) { return Saved{{}, std::move(error)}; };
    if (locations.userLibrary.empty()) return failed("there is no user library to save module presets in");
    ReadResult back = readBack(preset);
    if (!back) return failed(std::move(back.error));
    ModulePreset& written = *back.preset;

    std::string const moduleFolder = std::string(folderName) + "/" + written.module + "/";
    std::string const replaced(replace);
    if (!replace.empty()) {
        if (!isModulePresetPath(replace) || !replace.starts_with(moduleFolder))
            return failed("can't save over '" + replaced + "'");
        if (!userHoldsAnything(userFileOf(locations, replace)) && preset::isTaken(locations, replace))
            return failed("'" + replaced +
                          "' came with Korvel or a pack and can't be changed: save a copy instead");
    }

    std::string target = moduleFolder;
    if (std::string const sub = folderOf(replace); !sub.empty()) target.append(sub).append("/");
    std::string const base = preset::fileNameFor(written.name);
    std::string path;
    for (int n = 1; n <= 99 && path.empty(); ++n) {
        std::string candidate = target + base;
        if (n > 1) candidate.append(" (").append(std::to_string(n)).append(")");
        candidate.append(fileEnding);
        // The replaced file's own name is free for this save, but only when it comes up in
        // turn: a free name before it wins.
        if (candidate == replace || !preset::isTaken(locations, candidate)) path = std::move(candidate);
    }
    if (path.empty()) return failed("there are too many module presets called '" + base + "' already");

    fs::path const file = locations.userLibrary / path;
    bool wrote = false;
    try {
        wrote = kv::detail::writeAtomically(file, toJson(written).dump(2), calls.write);
    } catch (json::exception const&) {
        wrote = false;  // a name that is not UTF-8 can't be written as JSON
    }
    if (!wrote) return failed("the module preset could not be written to " + file.string());

    bool const renamed = !replace.empty() && path != replace;
    if (renamed) {
        std::error_code ignored;
        (void)calls.remove(locations.userLibrary / replace, ignored);
    }
    std::int64_t const modified = preset::modifiedSeconds(file).value_or(0);
    publish(locations, renamed ? replace : std::string_view(),
            Entry{path, "user", std::move(written), modified});
    return {std::move(path), {}};
}

Library::Saved Library::move(AssetLocations const& locations, std::string_view path,
                             std::optional<std::string> name, std::optional<std::string> folder) {
    auto failed = [](std::string error) { return Saved{{}, std::move(error)}; };
    std::string const missing = "there is no module preset '" + std::string(path) + "'";
    if (!isModulePresetPath(path)) return failed(missing);
    fs::path const old = userFileOf(locations, path);
    if (!isUserFile(old)) {
        if (preset::isTaken(locations, path))
            return failed(
                "module presets that came with Korvel or a pack can't be renamed or moved: save a copy of "
                "your own "
                "instead");
        return failed(missing);
    }

    std::string const cannot = "'" + std::string(path) + "' can't be renamed: ";
    std::optional<json> const document = kv::readJsonFile(old, detail::maxFileBytes);
    if (!document) return failed(cannot + "it is not a module preset file");
    ReadResult current = read(*document);
    if (!current) return failed(cannot + current.error);
    if (name) {
        std::string trimmed = trimBlanks(*name);
        if (trimmed.empty()) return failed("a module preset needs a name");
        current.preset->name = std::move(trimmed);
    }
    ReadResult back = readBack(*current.preset);
    if (!back) return failed(std::move(back.error));
    ModulePreset& written = *back.preset;

    std::string const sub = folder ? *folder : folderOf(path);
    if (std::string problem = folderProblem(sub); !problem.empty()) return failed(std::move(problem));
    std::string const base = preset::fileNameFor(written.name);
    // The file's own "module" names the folder, so a preset filed under another module
    // goes home.
    std::string newPath = std::string(folderName) + "/" + written.module + "/";
    if (!sub.empty()) newPath.append(sub).append("/");
    newPath.append(base).append(fileEnding);
    fs::path const target = locations.userLibrary / newPath;
    // Names are case-sensitive here: a path that differs is always another file, never
    // the old one under another spelling.
    if (newPath != path && preset::isTaken(locations, newPath)) {
        if (!userHoldsAnything(target))
            return failed("a module preset that came with Korvel or a pack is already called '" + base + "'" +
                          placeOf(sub));
        return failed("you already have a module preset called '" + base + "'" + placeOf(sub));
    }

    bool wrote = false;
    try {
        wrote = kv::detail::writeAtomically(old, toJson(written).dump(2), calls.write);
    } catch (json::exception const&) {
        wrote = false;
    }
    if (!wrote) return failed("the module preset could not be written to " + old.string());

    if (newPath != path) {
        std::error_code ignored;
        fs::create_directories(target.parent_path(), ignored);
        std::error_code error;
        calls.rename(old, target, error);
        // The old file keeps the new content; the list stays as it was.
        if (error) return failed("the module preset could not be moved: " + error.message());
        // Removing a folder succeeds only when it is empty, which is what is wanted.
        if (!folderOf(path).empty()) fs::remove(old.parent_path(), ignored);
    }
    std::int64_t const modified = preset::modifiedSeconds(target).value_or(0);
    publish(locations, path, Entry{newPath, "user", std::move(written), modified});
    return {std::move(newPath), {}};
}

std::optional<std::string> Library::remove(AssetLocations const& locations, std::string_view path) {
    std::string const missing = "there is no module preset '" + std::string(path) + "'";
    if (!isModulePresetPath(path)) return missing;
    fs::path const file = userFileOf(locations, path);
    if (!isUserFile(file)) {
        if (preset::isTaken(locations, path))
            return "module presets that came with Korvel or a pack can't be removed";
        return missing;
    }
    std::error_code error;
    bool const removed = calls.remove(file, error);
    if (!error && !removed) error = std::make_error_code(std::errc::no_such_file_or_directory);
    if (error) return "the module preset could not be removed: " + error.message();
    // An emptied sub-folder stays: the user may be about to fill it again.
    publish(locations, path, std::nullopt);
    return std::nullopt;
}

}  // namespace kv::modulepreset
