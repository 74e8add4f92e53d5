/*
 * Hashes bytes to 64 bits with FNV-1a and prints a number as hex, which together give the text
 * that a bundle lists for each file.
 */
#include "kv/bundle/ContentHash.h"

namespace kv {

std::uint64_t fnv1a(std::span<std::byte const> bytes) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::byte const b : bytes) {
        hash ^= static_cast<std::uint64_t>(b);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Fills from the last digit backwards and keeps the leading zeros: 0x1f gives fourteen zeros, then
// "1f".
std::string toHex(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (std::size_t i = 16; i-- > 0; value >>= 4) text[i] = digits[value & 0xf];
    return text;
}

}  // namespace kv
