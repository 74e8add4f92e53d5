#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/base/JsonFwd.h"
#include "kv/feed/Index.h"
#include "kv/feed/Transport.h"

/// The local side of the content feed.
namespace kv::feed {

/// One downloaded item: the bytes only when they passed the size and SHA-256 checks
/// against the kept index; otherwise the reason in `error` (and an empty item when the
/// id was not found).
struct Download {
    Item item;
    std::vector<std::byte> bytes;
    std::string error;
};

/// Remembers the chosen feed, fetches its index through a transport the caller hands in,
/// keeps the last good index, reports the feed with what is installed and what changed,
/// downloads and checks one item, and remembers what was installed. Its whole state is
/// four JSON files in `folder`: settings.json ("url"), status.json (the last fetch and
/// error), index.json (the index bytes as fetched) and installed.json (one entry per
/// installed id). An empty folder keeps nothing. Damaged files read as empty objects and
/// are replaced by the next write; no exception leaves the client for a bad file.
///
/// Threads: every member may be called from any thread. One recursive mutex guards the
/// files, and it is never held while a transport runs, so a slow fetch on a worker
/// thread never blocks state(), setUrl() or recordInstalled() on the main thread.
class Client {
public:
    /// Touches nothing on disk.
    explicit Client(std::filesystem::path folder);
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    /// The folder the client keeps its files in ("" when none).
    [[nodiscard]] std::filesystem::path const& folderPath() const noexcept { return folder; }
    /// The chosen feed address, "" when none.
    [[nodiscard]] std::string url() const;
    /// Chooses the feed at `address` ("" clears the choice): "" on success, else why not
    /// (the address check's text, or that there is no folder). A refused address writes
    /// nothing.
    [[nodiscard]] std::string setUrl(std::string_view address);
    /// What "feed.get" answers: {"url", "fetchedAt", "error", "feed"}, "feed" being the
    /// kept index of the chosen address with each item's "installed" version and "update"
    /// (installed with another SHA-256 than the feed lists now), or null.
    [[nodiscard]] json state() const;
    /// Fetches the chosen feed's index (at most 4194304 bytes) and keeps it when it reads;
    /// a failed fetch is recorded for state() to show beside the index kept before. Returns
    /// "" except when no fetch could start (no address, or an empty transport). `now` is
    /// seconds since 1970, kept as the fetch time.
    std::string refresh(Transport const& transport, std::int64_t now);
    /// The kept index's item with this id, or none.
    [[nodiscard]] std::optional<Item> item(std::string_view id) const;
    /// Downloads the listed item and checks its size and SHA-256 against the kept index,
    /// so the file checked is the one the user was shown. Writes nothing.
    [[nodiscard]] Download download(std::string_view id, Transport const& transport) const;
    /// Records that `item` was installed, at `path` ("" for a pack), replacing any earlier
    /// entry of its id.
    void recordInstalled(Item const& item, std::string_view path);
    /// The path recorded for `id`, "" when none. installed.json is a local file anyone can
    /// edit, so this text is data, not a trusted location: a caller replaces the file it
    /// names only when the text is a preset library path inside the user library's
    /// "Community" folder.
    [[nodiscard]] std::string installedPath(std::string_view id) const;

private:
    [[nodiscard]] json readJson(std::string_view name) const;
    void writeJson(std::string_view name, json const& value) const;
    /// The kept index when it was fetched from `address`; callers hold the lock.
    [[nodiscard]] std::optional<Index> cachedIndex(std::string_view address) const;

    std::filesystem::path folder;
    mutable std::recursive_mutex mutex;
};

}  // namespace kv::feed
