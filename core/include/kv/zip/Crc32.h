#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kv::zip {

/// The CRC-32 that zip archives record (reflected polynomial 0xEDB88320, start value and
/// final exclusive-or 0xFFFFFFFF); 0 for no bytes.
[[nodiscard]] std::uint32_t crc32(std::span<std::byte const> bytes) noexcept;

}  // namespace kv::zip
