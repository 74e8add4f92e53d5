#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kv/assets/AssetLocations.h"
#include "kv/base/WorkerPool.h"
#include "kv/preset/LibraryState.h"
#include "kv/preset/Preset.h"

/// The preset library: every ".kvpreset" file of the user library, the installed packs
/// and the factory content, listed by library path ("presets/Blues/Lead.kvpreset"),
/// where the user's file hides a pack's and an earlier pack's a later one's. Rescans run
/// on the worker pool; an index cache in the user's presets folder lets the list appear
/// before any preset file is opened and lets a rescan skip files whose size and time did
/// not change. Only the user library is written.
namespace kv::preset {

/// One listed preset file. Two entries show the same state of a file when path, source,
/// size and modified are equal; kind, meta and modules are then not read again.
struct Entry {
    std::string path;    ///< the library path
    std::string source;  ///< "user", "pack" or "factory"
    Kind kind = Kind::rig;
    Meta meta;
    std::vector<std::string> modules;  ///< as summarize gives them
    std::int64_t modified = 0;         ///< seconds since 1970-01-01 UTC
    std::uint64_t size = 0;            ///< bytes

    friend bool operator==(Entry const&, Entry const&) = default;
};

/// The library path a preset was saved under, or why it was not; exactly one is set.
struct SaveResult {
    std::string path;
    std::string error;
};

/// A preset file's JSON (not yet checked to be a preset), or why it could not be read;
/// exactly one is set.
struct LoadedFile {
    std::optional<json> document;
    std::string error;
};

namespace detail {
/// Deletes a file as std::filesystem::remove does; replaceable so tests can make a
/// deletion fail.
using RemoveFile = bool (*)(std::filesystem::path const& file, std::error_code& error);
}  // namespace detail

/// The engine's preset library, bound to its worker pool.
///
/// Threads: every member on the main thread; the rescans run on the pool and publish
/// into the shared State (see LibraryState), which they keep alive, so the library may
/// be destroyed with rescans in flight. The pool must outlive those jobs.
class Library {
public:
    using State = LibraryState<Entry>;

    explicit Library(WorkerPool& pool);
    Library(WorkerPool& pool, detail::RemoveFile removeFile);
    Library(Library const&) = delete;
    Library& operator=(Library const&) = delete;

    /// Starts a rescan of these folders and returns at once. The first rescan of a
    /// library that lists nothing publishes the index cache's list at once; `scanning`
    /// stays true until the scan itself has ended.
    void refresh(AssetLocations locations);
    /// A copy of the published list, sorted by path.
    std::vector<Entry> entries() const;
    bool scanning() const;
    /// Whether the list changed since the last call.
    bool takeChanged();

    /// Writes `preset` into the user library: over `replace` when that names a library
    /// path (never a pack's or the factory's file), else as a new file in `folder`
    /// (below "presets/") named after the preset, with " (2)" up to " (99)" when the
    /// name is taken in any source. The list and the index change at once; a rescan
    /// follows.
    [[nodiscard]] SaveResult save(AssetLocations const& locations, json const& preset, std::string_view folder,
                                  std::string_view replace);
    /// Deletes a user preset; nothing on success, else why not.
    [[nodiscard]] std::optional<std::string> remove(AssetLocations const& locations, std::string_view path);

private:
    std::shared_ptr<State> state;
    WorkerPool& pool;
    detail::RemoveFile removeFile;
};

/// The index cache of the library these folders make: ".index.json" in the user
/// library's "presets" folder; empty without a user library.
std::filesystem::path indexFile(AssetLocations const& locations);

/// Lists the preset files of every source: hidden names, names that are not UTF-8,
/// files over 16 MiB and files that are not presets left out, at most 5000, sorted by
/// path. A file whose path, source, size and time match an entry of `previous` is taken
/// from it unopened.
std::vector<Entry> scan(AssetLocations const& locations, std::span<Entry const> previous);

/// The listing object of an entry: "path", "source", "kind", "meta", "modules" and
/// "modified" (no "size").
json toJson(Entry const& entry);

/// Reads the file a library path names from the first folder that holds it (links may
/// not lead out of it): at most 16 MiB, and JSON. Errors name the path as given, but
/// for a rig or session past its size limits (see countLimits), which is refused in
/// `read`'s own words as soon as its text passes them.
LoadedFile readFile(AssetLocations const& locations, std::string_view path);

/// The entries of an index cache's text: nothing when it is not an index of this engine
/// version; elements that break a rule are dropped one by one.
std::optional<std::vector<Entry>> readIndex(std::string_view text);
/// The index cache's compact text for a list.
std::string indexText(std::span<Entry const> entries);

}  // namespace kv::preset
