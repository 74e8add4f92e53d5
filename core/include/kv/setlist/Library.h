#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kv/assets/AssetLocations.h"
#include "kv/base/JsonFwd.h"
#include "kv/base/WorkerPool.h"
#include "kv/preset/LibraryState.h"
#include "kv/setlist/Setlist.h"

/// The setlist library: every ".kvsetlist" file lying directly in the "setlists" folder
/// of the user library, the installed packs and the factory content, listed by library
/// path ("setlists/Gig.kvsetlist"), where the user's file hides a pack's and an earlier
/// pack's a later one's. Rescans run on the worker pool and publish by generation, as the
/// other libraries do; a rescan counts as a change only when a setlist itself changed,
/// not when a file was merely touched. Only the user library is written.
namespace kv::setlist {

/// One listed setlist file.
struct Entry {
    std::string path;           ///< the library path, "setlists/" and the file name
    std::string source;         ///< "user", "pack" or "factory"
    Setlist setlist;            ///< as `read` gave it
    std::int64_t modified = 0;  ///< seconds since 1970-01-01 UTC; 0 when it can't be read

    friend bool operator==(Entry const&, Entry const&) = default;
};

/// The library path a setlist was saved under, or why it was not; exactly one is set.
struct SaveResult {
    std::string path;
    std::string error;
};

namespace detail {
/// Deletes a file as std::filesystem::remove does (the preset library's deletion has
/// the same type); replaceable so tests can make a deletion fail.
using RemoveFile = bool (*)(std::filesystem::path const& file, std::error_code& error);
}  // namespace detail

/// The engine's setlist library, bound to its worker pool.
///
/// Threads: every member on the main thread; the rescans run on the pool and publish
/// into the shared State (see preset::LibraryState), which they keep alive, so the
/// library may be destroyed with rescans in flight. The pool must outlive those jobs.
class Library {
public:
    using State = preset::LibraryState<Entry>;

    explicit Library(WorkerPool& pool);
    /// With the deletion `remove` makes, so tests can make it fail.
    Library(WorkerPool& pool, detail::RemoveFile removeFile);
    Library(Library const&) = delete;
    Library& operator=(Library const&) = delete;

    /// Starts a rescan of these folders and returns at once (with a pool of no threads,
    /// once it has published).
    void refresh(AssetLocations locations);
    /// A copy of the published list, sorted by path.
    std::vector<Entry> entries() const;
    /// Whether the list changed since the last call.
    bool takeChanged();

    /// Writes `setlist` into the user library under the file name its name gives
    /// ("Gig" to "setlists/Gig.kvsetlist", " (2)" up to " (99)" while that is taken in
    /// any source). `replace` is the library path of the setlist this one replaces
    /// (empty for a new one): keeping that path overwrites it, and a new name moves the
    /// setlist, deleting the old file. A pack's or the factory's setlist is never
    /// written. The list changes at once; a rescan follows.
    [[nodiscard]] SaveResult save(AssetLocations const& locations, Setlist const& setlist,
                                  std::string_view replace);
    /// Deletes a user setlist; nothing on success, else why not.
    [[nodiscard]] std::optional<std::string> remove(AssetLocations const& locations, std::string_view path);

private:
    std::shared_ptr<State> state;
    WorkerPool& pool;
    detail::RemoveFile removeFile;
};

/// Lists the setlists of every source without entering subfolders: hidden names, names
/// that are not UTF-8, files over 1 MiB and files `read` refuses left out, at most 1000,
/// sorted by path.
std::vector<Entry> scan(AssetLocations const& locations);

/// The setlist a library path names, read from the first folder that holds it (links
/// may not lead out of it). Errors name the path as given.
ReadResult readFile(AssetLocations const& locations, std::string_view path);

/// The listing object of an entry: "path", "source", "modified" and "setlist".
json toJson(Entry const& entry);

}  // namespace kv::setlist
