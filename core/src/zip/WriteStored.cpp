/*
 * Builds a complete zip archive in memory from named byte blocks, without compressing them. One
 * pass over the files appends each header, name and data block to one buffer and a matching
 * directory record to a second. The second buffer then goes behind the first, and an end record
 * that locates the directory closes the archive. Input that the 16- and 32-bit fields can't
 * describe gives no archive at all, not a partial one.
 */
#include "kv/zip/WriteStored.h"

#include <cstdint>

#include "kv/zip/Crc32.h"

namespace kv::zip {

namespace {

// The largest count, name and size the 16- and 32-bit fields carry without meeting the
// all-ones values that readers take for zip64 markers.
constexpr std::size_t maxStoredFiles = 0xFFFE;
constexpr std::size_t maxStoredName = 0xFFFE;
constexpr std::uint64_t maxStoredBytes = 0xFFFFFFFE;
constexpr std::uint16_t utf8Names = 0x0800;
constexpr std::uint16_t firstOf1980 = 0x0021;  // a DOS date: 1 January 1980
constexpr std::uint16_t versionNeeded = 20;

// Writes the low byte first whatever the host's byte order, so 0x0021 becomes 21 00. Higher bits
// are dropped silently, which is why writeStored checks its ranges beforehand.
void putLe16(std::vector<std::byte>& out, std::uint32_t value) {
    out.push_back(std::byte(value & 0xFFu));
    out.push_back(std::byte((value >> 8) & 0xFFu));
}

// Low half first: 0x04034B50 comes out as 50 4B 03 04, the "PK" signature.
void putLe32(std::vector<std::byte>& out, std::uint64_t value) {
    putLe16(out, std::uint32_t(value & 0xFFFFu));
    putLe16(out, std::uint32_t((value >> 16) & 0xFFFFu));
}

void putName(std::vector<std::byte>& out, std::string const& name) {
    auto const* first = reinterpret_cast<std::byte const*>(name.data());
    out.insert(out.end(), first, first + name.size());
}

}  // namespace

std::optional<std::vector<std::byte>> writeStored(std::span<StoredFile const> files) {
    if (files.size() > maxStoredFiles) return std::nullopt;
    std::vector<std::byte> archive, directory;
    for (auto const& file : files) {
        // The archive size is tested before this file is added, because that size becomes its
        // 32-bit offset.
        if (file.name.empty() || file.name.size() > maxStoredName || file.data.size() > maxStoredBytes ||
            archive.size() > maxStoredBytes) {
            return std::nullopt;
        }
        // Must be read before the header is written: the directory record points at the header's
        // first byte, 0 for the first file.
        std::uint64_t const offset = archive.size();
        std::uint32_t const crc = crc32(file.data);

        putLe32(archive, 0x04034B50);
        putLe16(archive, versionNeeded);
        putLe16(archive, utf8Names);
        putLe16(archive, 0);  // stored
        putLe16(archive, 0);  // 00:00:00
        putLe16(archive, firstOf1980);
        putLe32(archive, crc);
        // Compressed and uncompressed size, equal because the data is stored as it is.
        putLe32(archive, file.data.size());
        putLe32(archive, file.data.size());
        putLe16(archive, std::uint32_t(file.name.size()));
        putLe16(archive, 0);  // no extra field
        putName(archive, file.name);
        archive.insert(archive.end(), file.data.begin(), file.data.end());

        // The directory record repeats the local header's values, so a change to one must be made
        // in both.
        putLe32(directory, 0x02014B50);
        putLe16(directory, versionNeeded);  // made by: version 2.0, MS-DOS attributes
        putLe16(directory, versionNeeded);
        putLe16(directory, utf8Names);
        putLe16(directory, 0);
        putLe16(directory, 0);
        putLe16(directory, firstOf1980);
        putLe32(directory, crc);
        putLe32(directory, file.data.size());
        putLe32(directory, file.data.size());
        putLe16(directory, std::uint32_t(file.name.size()));
        putLe16(directory, 0);  // extra field
        putLe16(directory, 0);  // comment
        putLe16(directory, 0);  // disk
        putLe16(directory, 0);  // internal attributes
        putLe32(directory, 0);  // external attributes
        putLe32(directory, offset);
        putName(directory, file.name);
    }
    // Bounds the directory's offset and its size together, since neither can exceed the sum.
    if (archive.size() + directory.size() > maxStoredBytes) return std::nullopt;

    std::uint64_t const directoryOffset = archive.size();
    archive.insert(archive.end(), directory.begin(), directory.end());
    putLe32(archive, 0x06054B50);
    putLe16(archive, 0);  // this disk
    putLe16(archive, 0);  // the directory's disk
    // Entries on this disk, then in total: the same number in a single-disk archive.
    putLe16(archive, std::uint32_t(files.size()));
    putLe16(archive, std::uint32_t(files.size()));
    putLe32(archive, directory.size());
    putLe32(archive, directoryOffset);
    putLe16(archive, 0);  // no comment
    return archive;
}

}  // namespace kv::zip
