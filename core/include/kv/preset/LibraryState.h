#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/assets/AssetLocations.h"
#include "kv/base/WorkerPool.h"

/// The list every library (presets, module presets, setlists) keeps and the rule that
/// lets rescans overlap: each rescan takes a generation, and a result is published only
/// when its generation is newer than the one published last, so of two overlapping
/// scans the later one's result stands whichever ends first. Saving, moving and
/// removing change the list at once and publish past every scan in flight.
namespace kv::preset {

/// The shared state of one library, held by shared pointer by the library and by every
/// job in flight, so a job may outlive its library and publish into a state nobody reads.
///
/// Threads: `request`, `change`, `entries`, `scanning` and `takeChanged` on the main
/// thread; `seed`, `publish` and `endScan` in the scan jobs. Every member takes the mutex,
/// and holds it only to copy, compare or swap the list and for the short step a caller
/// hands in (the preset library writes its index there); never during a scan.
template <class Entry>
class LibraryState {
public:
    // Main thread.

    /// Starts a rescan: raises the requested generation by one and gives the new value,
    /// the generation the scan publishes at. A `counted` rescan also raises the scanning
    /// count, which its `publish` (or `endScan`) lowers again.
    std::uint64_t request(bool counted) {
        std::lock_guard lock(mutex);
        if (counted) ++scans;
        return ++requested;
    }

    /// A save, move or remove: `edit(entries)` changes the list, then both generations
    /// become the requested one plus one (so every scan in flight is dropped when it
    /// ends), the changed flag is set and `then(entries)` runs, all under the mutex.
    template <class Edit, class Then>
    void change(Edit const& edit, Then const& then) {
        std::lock_guard lock(mutex);
        edit(list);
        requested = requested + 1;
        published = requested;
        changed = true;
        then(std::as_const(list));
    }

    /// A copy of the published list.
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex);
        return list;
    }

    /// Whether a counted rescan has not ended yet.
    bool scanning() const {
        std::lock_guard lock(mutex);
        return scans > 0;
    }

    /// The changed flag, cleared.
    bool takeChanged() {
        std::lock_guard lock(mutex);
        return std::exchange(changed, false);
    }

    // Scan jobs.

    /// Publishes a list read from a cache without a generation test, but only while
    /// nothing was ever published and the list is empty; sets the changed flag. Gives
    /// whether it did.
    bool seed(std::vector<Entry> const& seedList) {
        std::lock_guard lock(mutex);
        if (published != 0 || !list.empty() || seedList.empty()) return false;
        list = seedList;
        changed = true;
        return true;
    }

    /// Ends a scan of `generation`: a counted scan lowers the scanning count; when the
    /// generation is newer than the published one the result becomes the list, the
    /// changed flag is set when `same(old, new)` is false for some position (or the
    /// lengths differ), and `then(entries)` runs; an older result is dropped. Gives
    /// whether the result was published.
    template <class Same, class Then>
    bool publish(std::uint64_t generation, std::vector<Entry> result, bool counted, Same const& same,
                 Then const& then) {
        std::lock_guard lock(mutex);
        if (counted && scans > 0) --scans;
        if (generation <= published) return false;
        published = generation;
        if (!std::equal(list.begin(), list.end(), result.begin(), result.end(), same)) changed = true;
        list = std::move(result);
        then(std::as_const(list));
        return true;
    }

    /// Ends a counted scan that publishes nothing (it could not finish).
    void endScan() {
        std::lock_guard lock(mutex);
        if (scans > 0) --scans;
    }

private:
    mutable std::mutex mutex;
    std::vector<Entry> list;         ///< sorted by path
    std::uint64_t requested = 0;     ///< raised by every rescan, save, move and remove
    std::uint64_t published = 0;     ///< of the last published scan, or set by a change
    std::int32_t scans = 0;          ///< counted rescans not ended yet
    bool changed = false;            ///< the list changed since the last takeChanged
};

/// The one-stage rescan that the module-preset and setlist libraries run: takes a
/// generation, posts a job that runs `scan(locations)` (giving the new list) without
/// the mutex and publishes it with `same` as the test of an unchanged entry. A scan
/// that throws publishes nothing. With a pool of no threads it runs before returning.
template <class Entry, class Scan, class Same>
void postScan(WorkerPool& pool, std::shared_ptr<LibraryState<Entry>> const& state, AssetLocations locations,
              Scan scan, Same same) {
    std::uint64_t const generation = state->request(false);
    pool.post([state, generation, locations = std::move(locations), scan = std::move(scan),
               same = std::move(same)] {
        std::vector<Entry> result;
        try {
            result = scan(locations);
        } catch (...) {
            return;
        }
        state->publish(generation, std::move(result), false, same, [](std::vector<Entry> const&) {});
    });
}

/// Puts `entry` at its place in a list sorted by path, replacing an entry of the same
/// path.
template <class Entry>
void placeByPath(std::vector<Entry>& list, Entry entry) {
    auto const at = std::lower_bound(list.begin(), list.end(), entry.path,
                                     [](Entry const& e, auto const& path) { return e.path < path; });
    if (at != list.end() && at->path == entry.path)
        *at = std::move(entry);
    else
        list.insert(at, std::move(entry));
}

/// Removes every entry with this path.
template <class Entry>
void eraseByPath(std::vector<Entry>& list, std::string_view path) {
    std::erase_if(list, [path](Entry const& e) { return e.path == path; });
}

}  // namespace kv::preset
