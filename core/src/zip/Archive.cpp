/*
 * Reads zip archives that lie wholly in memory. `open` finds the end record, then walks the
 * central directory it points to and builds one entry per file, without touching any file's
 * content. `read` later takes such an entry, finds its packed bytes through the local header,
 * unpacks them and checks size and CRC. The archive holds only a view of the bytes, so they must
 * outlive it.
 */
#include "kv/zip/Archive.h"

#include <algorithm>

#include "kv/zip/Crc32.h"
#include "kv/zip/Inflate.h"

namespace kv::zip {

namespace {

constexpr std::uint32_t localHeaderSignature = 0x04034B50;
constexpr std::uint32_t centralHeaderSignature = 0x02014B50;
constexpr std::uint32_t endRecordSignature = 0x06054B50;
// The fixed parts of the three records; names, extra fields and comments come on top.
constexpr std::uint64_t endRecordBytes = 22;
constexpr std::uint64_t centralHeaderBytes = 46;
constexpr std::uint64_t localHeaderBytes = 30;
// The end record plus the longest comment it can announce.
constexpr std::uint64_t endSearchBytes = endRecordBytes + 65535;

// Little-endian fields; every caller has checked that they lie inside the data. Offsets
// are 64-bit throughout, so sums of 32-bit fields cannot wrap past those checks.
std::uint32_t readLe16(std::span<std::byte const> data, std::uint64_t at) {
    // The shifts bind tighter than the ors: bytes 50 4B give 0x4B50.
    return std::to_integer<std::uint32_t>(data[at]) | std::to_integer<std::uint32_t>(data[at + 1]) << 8;
}

std::uint32_t readLe32(std::span<std::byte const> data, std::uint64_t at) {
    return readLe16(data, at) | readLe16(data, at + 2) << 16;
}

}  // namespace

std::optional<Archive> Archive::open(std::span<std::byte const> bytes, std::string& error) {
    std::uint64_t const length = bytes.size();
    if (length < endRecordBytes) {
        error = "it is not a zip archive";
        return std::nullopt;
    }
    // The end record is the one whose comment runs exactly to the end of the data.
    std::uint64_t const lowest = length > endSearchBytes ? length - endSearchBytes : 0;
    std::optional<std::uint64_t> end;
    // Starts at the last place a record fits, where one without a comment is found at once. For
    // 100000 bytes the search ends at 34443. The break at `lowest` comes before the decrement, so
    // `at` cannot wrap below zero.
    for (std::uint64_t at = length - endRecordBytes;; --at) {
        if (readLe32(bytes, at) == endRecordSignature && readLe16(bytes, at + 20) == length - at - endRecordBytes) {
            end = at;
            break;
        }
        if (at == lowest) break;
    }
    if (!end) {
        error = "it is not a zip archive";
        return std::nullopt;
    }
    std::uint64_t const record = *end;
    // Both disk numbers must be 0, and this disk's entry count must equal the total.
    if (readLe16(bytes, record + 4) != 0 || readLe16(bytes, record + 6) != 0 ||
        readLe16(bytes, record + 8) != readLe16(bytes, record + 10)) {
        error = "archives in several parts are not supported";
        return std::nullopt;
    }
    std::uint32_t const count = readLe16(bytes, record + 10);
    std::uint64_t const directorySize = readLe32(bytes, record + 12);
    std::uint64_t const directoryOffset = readLe32(bytes, record + 16);
    // Fields of all ones are the zip64 mark for a value stored elsewhere.
    if (count == 0xFFFF || directoryOffset == 0xFFFFFFFF) {
        error = "zip64 archives are not supported";
        return std::nullopt;
    }
    // The directory must end at or before the end record. With the record at 1000 and an offset of
    // 900, at most 100 bytes are allowed. The first test keeps the subtraction from wrapping.
    if (directoryOffset > record || directorySize > record - directoryOffset) {
        error = "its directory is damaged";
        return std::nullopt;
    }
    if (count > maxArchiveEntries) {
        error = "it holds more than " + std::to_string(maxArchiveEntries) + " files";
        return std::nullopt;
    }

    Archive archive;
    archive.data = bytes;
    archive.entries.reserve(count);
    std::uint64_t const bound = directoryOffset + directorySize;
    std::uint64_t at = directoryOffset;
    for (std::uint32_t i = 0; i < count; ++i) {
        // `at` never passes `bound`, because `next` is checked before it becomes `at`; the
        // subtraction therefore cannot wrap.
        if (bound - at < centralHeaderBytes || readLe32(bytes, at) != centralHeaderSignature) {
            error = "its directory is damaged";
            return std::nullopt;
        }
        std::uint64_t const nameBytes = readLe16(bytes, at + 28);
        // Three variable parts follow the fixed header: name, extra field and comment. An 8-byte
        // name alone puts the next header 54 bytes on.
        std::uint64_t const next = at + centralHeaderBytes + nameBytes + readLe16(bytes, at + 30) + readLe16(bytes, at + 32);
        if (next > bound) {
            error = "its directory is damaged";
            return std::nullopt;
        }
        Entry entry;
        entry.compressedSize = readLe32(bytes, at + 20);
        entry.size = readLe32(bytes, at + 24);
        entry.headerOffset = readLe32(bytes, at + 42);
        if (entry.compressedSize == 0xFFFFFFFF || entry.size == 0xFFFFFFFF || entry.headerOffset == 0xFFFFFFFF) {
            error = "zip64 archives are not supported";
            return std::nullopt;
        }
        entry.flags = std::uint16_t(readLe16(bytes, at + 8));
        entry.method = std::uint16_t(readLe16(bytes, at + 10));
        entry.crc = readLe32(bytes, at + 16);
        auto const name = bytes.subspan(at + centralHeaderBytes, nameBytes);
        entry.name.assign(reinterpret_cast<char const*>(name.data()), name.size());
        // A trailing slash, as in "samples/", is what marks a folder here.
        entry.directory = !entry.name.empty() && entry.name.back() == '/';
        archive.entries.push_back(std::move(entry));
        at = next;
    }
    return archive;
}

std::optional<std::vector<std::byte>> Archive::read(Entry const& entry, std::uint64_t limit,
                                                    std::string& error) const {
    auto const fail = [&](std::string const& reason) {
        error = "'" + entry.name + "': " + reason;
        return std::nullopt;
    };
    if ((entry.flags & 1u) != 0) return fail("encrypted files are not supported");
    if (entry.method != 0 && entry.method != 8) return fail("it is packed in a way that is not supported");
    // Tested before anything is unpacked, so the limit also bounds the memory used for the
    // content.
    if (entry.size > limit) return fail("it is larger than " + std::to_string(limit) + " bytes");

    std::uint64_t const length = data.size();
    std::uint64_t const header = entry.headerOffset;
    if (header > length || length - header < localHeaderBytes || readLe32(data, header) != localHeaderSignature) {
        return fail("it is damaged");
    }
    // Only the local header's name and extra lengths are read: the directory's method,
    // sizes and CRC rule.
    std::uint64_t const start = header + localHeaderBytes + readLe16(data, header + 26) + readLe16(data, header + 28);
    if (start > length || length - start < entry.compressedSize) return fail("it is damaged");
    auto const packed = data.subspan(start, entry.compressedSize);

    std::optional<std::vector<std::byte>> content;
    if (entry.method == 8) {
        std::string reason;
        content = inflate(packed, entry.size, reason);  // never beyond the listed size
        if (!content) return fail(reason);
    } else {
        if (entry.compressedSize != entry.size) return fail("it is damaged");
        content.emplace(packed.begin(), packed.end());
    }
    // `inflate` accepts a stream that ends short of its limit, so the size has to be compared as
    // well as the CRC.
    if (content->size() != entry.size || crc32(*content) != entry.crc) return fail("it is damaged");
    return content;
}

// Sorting puts equal names side by side, so one pass over neighbours finds a repeat. Of several,
// the first in sorted order is returned. Names compare exactly: "A.wav" and "a.wav" are different.
std::optional<std::string> Archive::repeatedName() const {
    std::vector<std::string_view> names;
    names.reserve(entries.size());
    // The views point into the entries' own strings, so sorting moves no text; the result is
    // copied out.
    for (Entry const& entry : entries) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    auto const twice = std::adjacent_find(names.begin(), names.end());
    if (twice == names.end()) return std::nullopt;
    return std::string(*twice);
}

}  // namespace kv::zip
