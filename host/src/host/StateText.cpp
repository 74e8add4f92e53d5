/*
 * Turns bytes into printable text and back: the byte count in decimal, a dot, then one character
 * for each six bits, lowest bits first. Both directions move bits through a small accumulator, new
 * bits entering above those still pending. Decoding checks the count and the text's length against
 * each other before it reserves memory, and gives nullopt for malformed text instead of a partial
 * result.
 */
#include "kv/host/StateText.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace kv::host {
namespace {

// A character's position is its six-bit value, so reordering this breaks texts already written.
// The dot is also the value 0; only the first dot in a text is the separator.
constexpr std::string_view stateAlphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

/// The alphabet's index of each character, -1 outside it.
constexpr std::array<std::int8_t, 256> stateIndexes = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < stateAlphabet.size(); ++i)
        table[static_cast<unsigned char>(stateAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}();

/// A saved state is far smaller; the limit keeps a forged count from reserving gigabytes.
constexpr std::uint64_t largestStateBytes = std::uint64_t{1} << 30;

// Rounds up to whole characters. Adding 4 is enough because 8 * bytes is even: 1 byte gives 12 / 6
// = 2, 3 bytes give 28 / 6 = 4.
std::uint64_t charactersFor(std::uint64_t bytes) {
    return (8 * bytes + 4) / 6;
}

}  // namespace

std::string encodeStateText(std::span<std::byte const> bytes) {
    std::string text = std::to_string(bytes.size());
    text += '.';
    text.reserve(text.size() + charactersFor(bytes.size()));
    std::uint32_t pendingBits = 0;
    int pendingCount = 0;
    for (std::byte const byte : bytes) {
        // At most 4 bits are left over from the previous byte, so 12 are pending at most. The byte
        // 65 gives 'A' (65 & 63 = 1) and leaves 1 in two bits, which line up as a second 'A':
        // "1.AA".
        pendingBits |= std::to_integer<std::uint32_t>(byte) << pendingCount;
        pendingCount += 8;
        while (pendingCount >= 6) {
            text += stateAlphabet[pendingBits & 63];
            pendingBits >>= 6;
            pendingCount -= 6;
        }
    }
    if (pendingCount > 0) text += stateAlphabet[pendingBits & 63];
    return text;
}

std::optional<std::vector<std::byte>> decodeStateText(std::string_view text) {
    std::size_t const dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::uint64_t count = 0;
    char const* const countEnd = text.data() + dot;
    auto const [stop, failure] = std::from_chars(text.data(), countEnd, count);
    // The digits must fill everything before the dot, so "12x." is refused, as is a count too
    // large for 64 bits.
    if (failure != std::errc() || stop != countEnd || count > largestStateBytes) return std::nullopt;
    std::string_view const groups = text.substr(dot + 1);
    if (groups.size() != charactersFor(count)) return std::nullopt;

    std::vector<std::byte> bytes;
    bytes.reserve(count);
    std::uint32_t pendingBits = 0;
    int pendingCount = 0;
    for (char const c : groups) {
        // The cast keeps a negative char from indexing before the table.
        int const index = stateIndexes[static_cast<unsigned char>(c)];
        if (index < 0) return std::nullopt;
        pendingBits |= static_cast<std::uint32_t>(index) << pendingCount;
        pendingCount += 6;
        if (pendingCount >= 8 && bytes.size() < count) {
            bytes.push_back(static_cast<std::byte>(pendingBits & 0xFF));
            pendingBits >>= 8;
            pendingCount -= 8;
        }
    }
    if (bytes.size() != count) return std::nullopt;
    return bytes;
}

}  // namespace kv::host
