#pragma once

#include <cstdint>
#include <string>

namespace kv::zip {

/// One record of a zip archive's central directory, as stored. The 64-bit sizes and
/// offset are filled from the record's 32-bit fields.
struct Entry {
    std::string name;                   ///< exactly as stored, "/" between folders; unchecked
    std::uint16_t method = 0;           ///< 0 stored, 8 deflated
    std::uint16_t flags = 0;            ///< general-purpose bit flags
    std::uint32_t crc = 0;              ///< CRC-32 of the uncompressed data
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;             ///< uncompressed size
    std::uint64_t headerOffset = 0;     ///< of the local header, from the archive's start
    bool directory = false;             ///< the name ends with "/"
};

}  // namespace kv::zip
