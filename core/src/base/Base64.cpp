/*
 * Turns bytes into padded Base64 text and back, three bytes to four characters. Decoding is
 * strict: a length that is no multiple of four, a character outside the alphabet or a misplaced
 * "=" gives nullopt, while empty text gives an empty vector.
 */
#include "kv/base/Base64.h"

#include <array>
#include <cstdint>

namespace kv {

namespace {
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Real values stop at 63, so this can't be mistaken for one.
constexpr std::uint8_t invalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}
constexpr auto decodeTable = makeDecodeTable();

// Without the cast, a char above 127 could be negative and index before the table.
std::uint8_t valueOf(char c) { return decodeTable[static_cast<unsigned char>(c)]; }
}  // namespace

std::string encodeBase64(std::span<std::byte const> bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t const left = bytes.size() - i;
        auto const b0 = std::to_integer<std::uint32_t>(bytes[i]);
        // Bytes missing from the last group count as zero; one byte 'M' (77) gives 19 and 16, so
        // "TQ==".
        auto const b1 = left > 1 ? std::to_integer<std::uint32_t>(bytes[i + 1]) : 0u;
        auto const b2 = left > 2 ? std::to_integer<std::uint32_t>(bytes[i + 2]) : 0u;
        text += alphabet[b0 >> 2];
        text += alphabet[(b0 & 3) << 4 | b1 >> 4];
        text += left > 1 ? alphabet[(b1 & 15) << 2 | b2 >> 6] : '=';
        text += left > 2 ? alphabet[b2 & 63] : '=';
    }
    return text;
}

std::optional<std::vector<std::byte>> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::byte> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool const last = i + 4 == text.size();
        char const c2 = text[i + 2], c3 = text[i + 3];
        std::size_t out = 3;
        // Padding is accepted only at the very end; elsewhere out stays 3 and the "=" fails the
        // lookup below.
        if (last && c3 == '=') out = c2 == '=' ? 1 : 2;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint32_t v = 0;
            // A group of out bytes has out + 1 real characters. "TQ==" has out = 1, so two are
            // looked up, the padding adds zero bits, and the top byte is 77 again.
            if (k <= out) {
                v = valueOf(text[i + k]);
                if (v == invalid) return std::nullopt;
            }
            group = group << 6 | v;
        }
        bytes.push_back(static_cast<std::byte>(group >> 16 & 0xff));
        if (out > 1) bytes.push_back(static_cast<std::byte>(group >> 8 & 0xff));
        if (out > 2) bytes.push_back(static_cast<std::byte>(group & 0xff));
    }
    return bytes;
}

}  // namespace kv
