#include "kv/zip/Crc32.h"

#include <array>

namespace kv::zip {

namespace {

// One entry per byte value: the register after shifting that byte through the reflected
// polynomial eight times.
constexpr std::array<std::uint32_t, 256> crcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t value = 0; value < 256; ++value) {
        std::uint32_t crc = value;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        table[value] = crc;
    }
    return table;
}();

}  // namespace

std::uint32_t crc32(std::span<std::byte const> bytes) noexcept {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (auto const byte : bytes) crc = crcTable[(crc ^ std::to_integer<std::uint32_t>(byte)) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace kv::zip
