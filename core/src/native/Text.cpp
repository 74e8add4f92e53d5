/*
 * Turns C strings into checked std::string copies. textAt accepts only a NUL-terminated text
 * within the length limit that is well-formed UTF-8 without ASCII control characters, stepping
 * through it with sequenceAt. readNames applies that to an array of names, and inQuotes wraps a
 * text in single quotes.
 */
#include "kv/native/Text.h"

#include <cstring>

namespace kv::native {

namespace {

// Length of a well-formed UTF-8 sequence starting at bytes[i], or 0 when it is not one.
std::size_t sequenceAt(unsigned char const* bytes, std::size_t i, std::size_t end) {
    unsigned char const lead = bytes[i];
    if (lead < 0x20 || lead == 0x7f) return 0;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    std::uint32_t smallest = 0;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, codePoint = lead & 0x1fu, smallest = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, codePoint = lead & 0x0fu, smallest = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, codePoint = lead & 0x07u, smallest = 0x10000;
    } else {
        return 0;
    }
    if (end - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char const next = bytes[i + k];
        if (next < 0x80 || next > 0xbf) return 0;
        codePoint = (codePoint << 6) | (next & 0x3fu);
    }
    // Refuses overlong forms: e0 80 af decodes to 0x2f, below the 0x800 that three bytes must
    // reach. The upper bound catches f4 90 80 80, which gives 0x110000.
    if (codePoint < smallest || codePoint > 0x10ffff) return 0;
    if (codePoint >= 0xd800 && codePoint <= 0xdfff) return 0;
    return length;
}

}  // namespace

std::optional<std::string> textAt(char const* text, std::size_t maxLength) {
    if (text == nullptr) return std::nullopt;
    // memchr stops at the first NUL, so nothing past it (or past maxLength + 1 bytes) is read.
    void const* const nul = std::memchr(text, '\0', maxLength + 1);
    if (nul == nullptr) return std::nullopt;
    std::size_t const length = static_cast<std::size_t>(static_cast<char const*>(nul) - text);
    auto const* const bytes = reinterpret_cast<unsigned char const*>(text);
    for (std::size_t i = 0; i < length;) {
        std::size_t const step = sequenceAt(bytes, i, length);
        if (step == 0) return std::nullopt;
        i += step;
    }
    return std::string(text, length);
}

bool readNames(char const* const* names, std::uint32_t count, std::size_t maxLength,
               std::vector<std::string>& out) {
    out.clear();
    if (count == 0) return true;
    if (names == nullptr) return false;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        auto name = textAt(names[i], maxLength);
        // A bad or empty name fails the whole call and leaves the earlier names in out, so the
        // return value decides whether out is complete.
        if (!name || name->empty()) return false;
        out.push_back(std::move(*name));
    }
    return true;
}

std::string inQuotes(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '\'';
    quoted += text;
    quoted += '\'';
    return quoted;
}

}  // namespace kv::native
