#pragma once

// Shared by the fuzz targets: views of libFuzzer's input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kv::fuzz {

inline std::span<std::byte const> bytesOf(std::uint8_t const* data, std::size_t size) noexcept {
    return {reinterpret_cast<std::byte const*>(data), size};
}

inline std::string_view textOf(std::uint8_t const* data, std::size_t size) noexcept {
    return {reinterpret_cast<char const*>(data), size};
}

}  // namespace kv::fuzz
