#include "kv/zip/Crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace kv::zip {

static_assert(std::endian::native == std::endian::little, "input words are read as the machine holds them");

namespace {

// Eight tables, one per byte position in an eight-byte step. Table 0 holds the register
// after shifting one byte value through the reflected polynomial eight times; table k
// holds the same for a byte that still has k more bytes to pass, so eight bytes combine
// with seven exclusive-ors instead of running one after another.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables crcTables = [] {
    CrcTables tables{};
    for (std::uint32_t value = 0; value < 256; ++value) {
        std::uint32_t crc = value;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        tables[0][value] = crc;
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::size_t value = 0; value < 256; ++value) {
            std::uint32_t const previous = tables[k - 1][value];
            tables[k][value] = tables[0][previous & 0xFFu] ^ (previous >> 8);
        }
    }
    return tables;
}();

constexpr std::uint32_t step(std::uint32_t crc, std::byte byte) noexcept {
    return crcTables[0][(crc ^ std::to_integer<std::uint32_t>(byte)) & 0xFFu] ^ (crc >> 8);
}

}  // namespace

std::uint32_t crc32(std::span<std::byte const> bytes) noexcept {
    std::uint32_t crc = 0xFFFFFFFFu;
    std::byte const* at = bytes.data();
    std::size_t left = bytes.size();
    while (left >= 8) {
        // Little-endian words: the first byte in the lowest bits, as the register expects.
        std::uint32_t low = 0, high = 0;
        std::memcpy(&low, at, 4);
        std::memcpy(&high, at + 4, 4);
        low ^= crc;
        crc = crcTables[7][low & 0xFFu] ^ crcTables[6][(low >> 8) & 0xFFu] ^ crcTables[5][(low >> 16) & 0xFFu] ^
              crcTables[4][low >> 24] ^ crcTables[3][high & 0xFFu] ^ crcTables[2][(high >> 8) & 0xFFu] ^
              crcTables[1][(high >> 16) & 0xFFu] ^ crcTables[0][high >> 24];
        at += 8;
        left -= 8;
    }
    for (; left != 0; --left) crc = step(crc, *at++);
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace kv::zip
