#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kv/zip/Entry.h"

namespace kv::zip {

/// A single-part zip archive (no zip64 records) held wholly in memory: a view of its bytes
/// and its central directory. The caller keeps the bytes alive and unchanged while it reads;
/// the archive never touches the file system. `read` is const and keeps no state, so
/// several threads may read entries of one archive at once.
struct Archive {
    std::span<std::byte const> data;
    std::vector<Entry> entries;  ///< in central-directory order

    /// Lists the central directory of `bytes`. On failure gives nothing and sets `error`
    /// to "it is not a zip archive", "archives in several parts are not supported",
    /// "zip64 archives are not supported", "its directory is damaged" or
    /// "it holds more than 10000 files". Names are not checked: callers check them.
    [[nodiscard]] static std::optional<Archive> open(std::span<std::byte const> bytes, std::string& error);

    /// The whole uncompressed content of an entry (stored or deflated), checked against
    /// its listed size and CRC-32. An entry listed larger than `limit` bytes is refused
    /// before its data is touched, and deflated data never inflates beyond the listed
    /// size. On failure gives nothing and sets `error` to "'" + name + "': " + the reason.
    [[nodiscard]] std::optional<std::vector<std::byte>> read(Entry const& entry, std::uint64_t limit,
                                                             std::string& error) const;

    /// The first name (in byte order) that the directory lists more than once, folders and
    /// hidden files included; nothing when every name is its own. A reader that checks one
    /// copy of a name and uses another would be fooled, so archives with one are refused.
    [[nodiscard]] std::optional<std::string> repeatedName() const;
};

/// The most entries `Archive::open` accepts.
inline constexpr std::size_t maxArchiveEntries = 10000;

}  // namespace kv::zip
