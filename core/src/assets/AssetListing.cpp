/*
 * Lists the files on disk that belong to the requested asset kinds, with a summary where the kind
 * offers one. Extensions are first mapped to kinds, then the user library, the packs and the
 * factory folder are walked in that order, and the result is sorted by path. Summaries are
 * remembered in the manager's shared state under its mutex, keyed by file and checked against size
 * and modification time, so a repeated listing reads only new or changed files.
 */
#include "kv/assets/AssetManager.h"

#include "AssetManagerState.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <set>
#include <string_view>

namespace fs = std::filesystem;

namespace kv {

namespace {

// Counts the files of all roots together, not of each root.
constexpr std::size_t listingCap = 5000;

/// The page's drawings of modules and gear pieces share the factory content with the
/// assets and end in ".json" like cab models; they are never assets, so no slot offers them.
constexpr std::string_view faceSuffixes[] = {".gear.json", ".piece.json"};

// The name is lowered first because the suffixes are in lower case: "Amp.Gear.JSON" is left out
// too.
bool isFaceFile(std::string const& name) {
    return std::any_of(std::begin(faceSuffixes), std::end(faceSuffixes),
                       [&](std::string_view suffix) { return detail::lowerAscii(name).ends_with(suffix); });
}
// 16 MiB, or 16777216 bytes; a larger file is still listed, only without a summary.
constexpr std::uintmax_t summaryReadLimit = std::uintmax_t(16) << 20;

struct Root {
    fs::path folder;
    char const* source;
};

}  // namespace

std::vector<AssetFile> AssetManager::list(std::span<std::string const> kindIds) const {
    // A copy taken under the lock, so the long walk below neither holds the mutex nor sees folders
    // change halfway.
    AssetLocations const folders = locations();

    // Each extension belongs to the first requested kind that lists it.
    std::vector<std::pair<std::string, AssetKind const*>> extensions;
    // Asked for "ir" and then "samples", ".wav" and ".flac" go to "ir" and only ".mp3" to
    // "samples". Unknown ids are skipped.
    for (std::string const& id : kindIds) {
        AssetKind const* kind = state->kinds.find(id);
        if (kind == nullptr) continue;
        for (std::string const& extension : kind->extensions)
            if (std::none_of(extensions.begin(), extensions.end(), [&](auto const& e) { return e.first == extension; }))
                extensions.emplace_back(extension, kind);
    }
    std::vector<AssetFile> files;
    if (extensions.empty()) return files;

    std::vector<Root> roots;
    if (!folders.userLibrary.empty()) roots.push_back({folders.userLibrary, "user"});
    for (fs::path const& pack : folders.packFolders)
        if (!pack.empty()) roots.push_back({pack, "pack"});
    if (!folders.factoryFolder.empty()) roots.push_back({folders.factoryFolder, "factory"});

    // Search order: the first root that holds a relative path hides the later ones.
    std::set<std::string> listed;
    for (Root const& root : roots) {
        if (files.size() >= listingCap) break;
        std::error_code error;
        if (!fs::is_directory(root.folder, error)) continue;
        fs::recursive_directory_iterator walk(root.folder, fs::directory_options::skip_permission_denied, error);
        // An error while walking ends this root only: the files found so far stay and the next
        // root is still searched.
        for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
            fs::directory_entry const& entry = *walk;
            std::string const name = entry.path().filename().string();
            if (name.starts_with(".")) {
                std::error_code kindError;
                // Without this the walk would go on into the hidden folder and list its contents.
                if (entry.is_directory(kindError)) walk.disable_recursion_pending();
                continue;
            }
            std::error_code fileError;
            if (!entry.is_regular_file(fileError)) continue;  // follows links to files
            std::string const extension = detail::lowerAscii(entry.path().extension().string());
            auto const match = std::find_if(extensions.begin(), extensions.end(), [&](auto const& e) { return e.first == extension; });
            if (match == extensions.end() || isFaceFile(name)) continue;
            std::string relative = entry.path().lexically_relative(root.folder).generic_string();
            // The path is recorded only after the kind and safety checks, so a file that isn't
            // listed can't hide one of the same path in a later root.
            if (!isSafeAssetPath(relative) || !listed.insert(relative).second) continue;
            AssetKind const& kind = *match->second;
            AssetFile file{std::move(relative), kind.id, root.source, std::nullopt};
            if (kind.summarise) file.summary = summarise(kind, entry.path());
            files.push_back(std::move(file));
            if (files.size() >= listingCap) break;
        }
    }
    // The cap has already been applied by now, so beyond it the root order and the walk order
    // decide which files are kept, not the alphabet.
    std::sort(files.begin(), files.end(), [](AssetFile const& a, AssetFile const& b) { return a.path < b.path; });
    return files;
}

std::optional<AssetSummary> AssetManager::summarise(AssetKind const& kind, fs::path const& file) const {
    if (!kind.summarise) return std::nullopt;
    std::error_code error;
    std::uintmax_t const size = fs::file_size(file, error);
    if (error) return std::nullopt;
    fs::file_time_type const modified = fs::last_write_time(file, error);
    if (error || size > summaryReadLimit) return std::nullopt;
    std::string const key = file.string();
    {
        // Held only for the lookup. Reading and summarising run unlocked, so two threads may both
        // work on one file; the later result simply replaces the earlier.
        std::lock_guard lock(state->mutex);
        if (auto const known = state->summaries.find(key);
            known != state->summaries.end() && known->second.size == size && known->second.modified == modified)
            return known->second.summary;
    }
    std::string reason;
    auto const bytes = detail::readAssetFile(file, reason);
    if (!bytes) return std::nullopt;
    std::optional<AssetSummary> summary;
    try {
        summary = kind.summarise(*bytes);
    } catch (std::exception const&) {
        summary.reset();
    }
    std::lock_guard lock(state->mutex);
    // An empty summary is remembered too, so a file its summariser refuses isn't read again until
    // its size or time changes. A file that couldn't be read returned earlier and is tried afresh
    // next time.
    state->summaries[key] = State::Summarised{size, modified, summary};
    return summary;
}

}  // namespace kv
