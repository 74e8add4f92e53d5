// The preset library's read side: the scan of every source's presets folder, and
// reading one preset file by its library path.

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <system_error>

#include "ReadJson.h"
#include "kv/base/JsonParse.h"
#include "kv/base/ReadFile.h"
#include "kv/preset/Library.h"
#include "kv/preset/LibraryFolders.h"
#include "kv/preset/LibraryPath.h"
#include "kv/preset/Preset.h"

namespace kv::preset {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t maxListed = 5000;
constexpr std::string_view presetEnding = ".kvpreset";

}  // namespace

namespace detail {

// `size` is what the caller measured, and a size over the limit is refused without opening the
// file. The read is bounded again by the same limit, in case the file has grown since.
std::optional<std::string> readText(fs::path const& file, std::uint64_t size, std::string& error) {
    // Starts as too large because the size check alone sets no problem: without this, a file
    // refused unopened would get the wrong words.
    FileProblem problem = FileProblem::tooLarge;
    std::optional<std::string> text = size > maxPresetBytes ? std::nullopt : kv::readFile(file, maxPresetBytes, &problem);
    if (!text)
        error = problem == FileProblem::tooLarge ? "the file is too large to be a preset" : "the file cannot be read";
    return text;
}

std::optional<json> readJson(fs::path const& file, std::uint64_t size, std::string& error) {
    std::optional<std::string> const text = readText(file, size, error);
    if (!text) return std::nullopt;
    std::optional<json> value = parseJson(*text);
    if (!value) error = wordsFor(FileProblem::notJson);
    return value;
}

}  // namespace detail

std::vector<Entry> scan(AssetLocations const& locations, std::span<Entry const> previous) {
    // Where each path stands in `previous`, so a rescan of thousands of files stays linear.
    std::multimap<std::string_view, Entry const*> known;
    // The keys are views into the entries' own paths, so `previous` must stay unchanged until the
    // scan ends. A multimap keeps entries that share a path, and each is tried below.
    for (Entry const& entry : previous) known.emplace(entry.path, &entry);

    std::vector<Entry> list;
    // Library paths already met. With the sources in order of precedence, a user preset hides a
    // pack or factory preset of the same path.
    std::set<std::string, std::less<>> claimed;
    for (LibrarySource const& source : librarySources(locations)) {
        if (list.size() >= maxListed) break;
        walkLibraryFolder(source.folder / "presets", UINT32_MAX, [&](WalkedFile const& found) {
            // Returning false ends this source's walk; returning true goes on to the next file,
            // whether or not this one was listed.
            if (list.size() >= maxListed) return false;
            if (found.name.size() <= presetEnding.size() || !found.name.ends_with(presetEnding)) return true;
            std::string path("presets/");
            // The resolved path is the one listed, so a link and its target in the same presets
            // folder make one entry.
            path.append(found.resolved);
            if (!isLibraryPath(path) || claimed.contains(path)) return true;
            // Claimed before the file is read: a user file that turns out to be no preset still
            // hides a later source's file of that path.
            claimed.insert(path);

            std::error_code error;
            std::uint64_t const size = found.entry.file_size(error);
            if (error) return true;
            std::optional<std::int64_t> const modified = modifiedSeconds(found.entry.path());
            if (!modified) return true;

            auto const [first, last] = known.equal_range(path);
            for (auto at = first; at != last; ++at) {
                Entry const& old = *at->second;
                // Same source, size and second: the old entry is taken over without opening the
                // file. The source counts because a user file may have come to stand in front of a
                // pack's with the same path.
                if (old.source == source.name && old.size == size && old.modified == *modified) {
                    list.push_back(old);
                    return true;
                }
            }
            std::string ignored;
            std::optional<json> const document = detail::readJson(found.entry.path(), size, ignored);
            if (!document) return true;
            std::optional<Summary> summary = summarize(*document);
            if (!summary) return true;
            list.push_back(Entry{std::move(path), std::string(source.name), summary->kind, std::move(summary->meta),
                                 std::move(summary->modules), *modified, size});
            return true;
        });
    }
    // The walk's order is unspecified and the sources were appended one after another. Paths are
    // unique by now, so this order is the same on each scan of the same files.
    std::sort(list.begin(), list.end(), [](Entry const& a, Entry const& b) { return a.path < b.path; });
    return list;
}

// Gives either the document or a message for the user. Only the parsing and the count limits are
// applied here; the document's format, kind and modules are left to `read`.
LoadedFile readFile(AssetLocations const& locations, std::string_view path) {
    std::string const prefix = "'" + std::string(path) + "' can't be opened: ";
    std::optional<fs::path> const file = libraryFile(locations, path);
    if (!file) return {std::nullopt, "there is no preset '" + std::string(path) + "'"};
    std::error_code error;
    std::uint64_t const size = fs::file_size(*file, error);
    if (error) return {std::nullopt, prefix + "it can't be read"};
    std::string problem;
    std::optional<std::string> const text = detail::readText(*file, size, problem);
    if (!text) return {std::nullopt, prefix + (problem.empty() ? "it can't be read" : problem)};
    // A rig past its limits is refused at its first node too many, in the words reading
    // the whole preset would have found, before the rest of the file is built.
    std::string tooMuch;
    std::optional<json> document = parseJsonWithin(*text, countLimits(), tooMuch);
    // Tested before the document, so a rig over its limits isn't reported as text that is not
    // JSON.
    if (!tooMuch.empty()) return {std::nullopt, std::move(tooMuch)};
    if (!document) return {std::nullopt, prefix + std::string(wordsFor(FileProblem::notJson))};
    return {std::move(document), {}};
}

}  // namespace kv::preset
