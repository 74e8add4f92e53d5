#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kv/assets/AssetLocations.h"
#include "kv/base/AtomicWrite.h"
#include "kv/base/Json.h"
#include "kv/base/WorkerPool.h"
#include "kv/modulepreset/ModulePreset.h"
#include "kv/preset/LibraryState.h"

/// The module preset library: every ".kvmodule" file of the user library, the installed
/// packs and the factory content, listed by library path
/// ("presets/modules/core.amp.neural/Crunch/Edge.kvmodule"), where the user's file hides
/// a pack's and an earlier pack's a later one's. Rescans run on the worker pool and only
/// the newest one publishes (see LibraryState); a rescan that finds the same presets sets
/// no changed flag even when their file times moved. Only the user library is written.
namespace kv::modulepreset {

/// One listed module preset.
struct Entry {
    std::string path;           ///< the library path
    std::string source;         ///< "user", "pack" or "factory"
    ModulePreset preset;        ///< as read from the file
    std::int64_t modified = 0;  ///< seconds since 1970-01-01 UTC; 0 when it could not be read

    friend bool operator==(Entry const&, Entry const&) = default;
};

namespace detail {

/// What the library does to the disk, replaceable so tests can make a deletion, a rename
/// or a write fail as the system would, and hold a rescan until another has ended.
struct LibraryCalls {
    bool (*remove)(std::filesystem::path const& file, std::error_code& error) = nullptr;
    void (*rename)(std::filesystem::path const& from, std::filesystem::path const& to,
                   std::error_code& error) = nullptr;
    kv::detail::FileCalls write;
    /// Runs on the worker pool.
    std::function<std::vector<Entry>(AssetLocations const& locations)> scan;
};

/// The calls the library makes on a real disk.
LibraryCalls systemLibraryCalls();

}  // namespace detail

/// The engine's module preset library, bound to its worker pool.
///
/// Threads: every member on the main thread; the rescans run on the pool and publish into
/// the shared State, which they keep alive, so the library may be destroyed with rescans in
/// flight (the pool must outlive those jobs). Saves, moves and removals write the disk
/// first and hold the State's mutex only to publish.
class Library {
public:
    using State = preset::LibraryState<Entry>;

    /// The library path written, or why nothing was; exactly one is set.
    struct Saved {
        std::string path;
        std::string error;
    };

    explicit Library(WorkerPool& pool);
    Library(WorkerPool& pool, detail::LibraryCalls calls);
    Library(Library const&) = delete;
    Library& operator=(Library const&) = delete;

    /// Starts a rescan of these folders and returns at once.
    void refresh(AssetLocations locations);
    /// A copy of the published list, sorted by path.
    std::vector<Entry> entries() const;
    /// Whether the list changed since the last call.
    bool takeChanged();

    /// Writes the preset into its module's folder of the user library, named after it
    /// with " (2)" up to " (99)" when the name is taken in any source. `replace`, when not
    /// empty, is a module preset of the same module that this save takes the place of: its
    /// sub-folder is kept, and its user file is deleted when the preset lands under another
    /// name. Pack and factory presets are never replaced.
    [[nodiscard]] Saved save(AssetLocations const& locations, ModulePreset const& preset,
                             std::string_view replace);
    /// Renames a user module preset (`name`, blanks at its ends trimmed), moves it to
    /// another sub-folder of its module's folder (`folder`; an empty one is the module's own
    /// folder), or both. A sub-folder it leaves empty is removed.
    [[nodiscard]] Saved move(AssetLocations const& locations, std::string_view path,
                             std::optional<std::string> name, std::optional<std::string> folder);
    /// Deletes a user module preset (its emptied sub-folder stays); nothing on success,
    /// else why not.
    [[nodiscard]] std::optional<std::string> remove(AssetLocations const& locations, std::string_view path);

private:
    /// Puts the new state of the list in place at once, past every scan in flight, then
    /// asks for a rescan.
    void publish(AssetLocations const& locations, std::string_view dropped, std::optional<Entry> added);

    std::shared_ptr<State> state;
    WorkerPool& pool;
    detail::LibraryCalls calls;
};

/// Lists the module presets of every source: one module folder level and one sub-folder
/// below it, hidden names and names that are not UTF-8 left out, files over 256 KiB, not
/// module presets or filed under another module left out, at most 5000, sorted by path.
/// Never throws for what it finds; any thread.
std::vector<Entry> scan(AssetLocations const& locations);

/// Reads the module preset a library path names from the first folder that holds it as a
/// file; a damaged user file is not replaced by a pack's copy. Errors name the path as
/// given. Any thread.
[[nodiscard]] ReadResult readFile(AssetLocations const& locations, std::string_view path);

/// The listing object of an entry: "path", "source", "modified" and "preset" (the file
/// JSON).
json toJson(Entry const& entry);

}  // namespace kv::modulepreset
