#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

/// The content hash bundles record for each file: the 64-bit FNV-1a hash of its bytes,
/// written as hexadecimal text. Pure functions: any thread.
namespace kv {

/// The 64-bit FNV-1a hash of `bytes` (offset basis 0xcbf29ce484222325, prime
/// 0x100000001b3; each byte XORed in, then multiplied).
std::uint64_t fnv1a(std::span<std::byte const> bytes) noexcept;

/// `value` as exactly 16 lower-case hexadecimal digits, most significant first, with
/// leading zeros kept.
std::string toHex(std::uint64_t value);

}  // namespace kv
