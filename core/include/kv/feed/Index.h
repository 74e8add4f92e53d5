#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The feed index: the one JSON document (format 1) a content feed publishes, listing
/// its presets and packs with their addresses, sizes and SHA-256 hashes.
namespace kv::feed {

/// One downloadable item a feed lists, as accepted by readIndex.
struct Item {
    std::string id, kind, name, version, author, license, description, category;
    std::vector<std::string> genres, tags, modules;
    std::uint64_t size = 0;  ///< bytes: 1..1048576 for a "preset", up to 536870912 for a "pack"
    std::string sha256;      ///< 64 lower-case hexadecimal digits
    std::string url;         ///< absolute https address, resolved against the feed's own
};

/// A feed index that was read: its header texts ("" when absent), the usable items in
/// document order with at most one per id, and one problem text per refused or repeated
/// item, in document order.
struct Index {
    std::string name, description, updated;
    std::vector<Item> items;
    std::vector<std::string> problems;
};

/// The largest number of items an index may list.
inline constexpr std::size_t mostFeedItems = 5000;

/// Reads the index `text` fetched from `base` (the base of relative item addresses).
/// None when the document is not a feed index of a format this version reads, with the
/// reason in `error`; a refused item is a problem of the index, not a failure. On
/// success `error` is left alone. Never throws for any bytes; any thread.
[[nodiscard]] std::optional<Index> readIndex(std::string_view text, std::string_view base,
                                             std::string& error);

}  // namespace kv::feed
