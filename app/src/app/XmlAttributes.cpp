/*
 * Reads the attributes of one XML tag by scanning the text, without building a document. The
 * search finds the tag's opening, and the scanner then takes name, equals sign and quoted value in
 * turn until it meets "/" or ">". Each value has its entities decoded before it enters the map. A
 * tag that is cut off or has an unquoted value gives nullopt, while one without attributes gives
 * an empty map.
 */
#include "kv/app/XmlAttributes.h"

#include <charconv>
#include <cstdint>

namespace kv::app {
namespace {

bool isXmlBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The first byte tells the length and each later byte carries six bits: 0xE9 becomes 0xC3 0xA9.
// The caller keeps the number at or below 0x10FFFF, since four bytes is the longest form written
// here.
void appendUtf8(std::string& text, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        text += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        text += static_cast<char>(0xC0 | (codePoint >> 6));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        text += static_cast<char>(0xE0 | (codePoint >> 12));
        text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (codePoint >> 18));
        text += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

/// "#65" or "#x41" (the text between "&" and ";") as its character, or "?" when the
/// number does not parse or is past the last code point.
void appendNumbered(std::string& text, std::string_view entity) {
    int base = 10;
    entity.remove_prefix(1);
    if (!entity.empty() && (entity.front() == 'x' || entity.front() == 'X')) {
        base = 16;
        entity.remove_prefix(1);
    }
    std::uint32_t codePoint = 0;
    auto const [stop, failure] =
        std::from_chars(entity.data(), entity.data() + entity.size(), codePoint, base);
    // Comparing the stop position refuses trailing characters, so "#65z" gives "?" and not "A". A
    // bare "#" or "#x" is caught by the empty check.
    if (entity.empty() || failure != std::errc() || stop != entity.data() + entity.size() ||
        codePoint > 0x10FFFF)
        text += '?';
    else
        appendUtf8(text, codePoint);
}

// Works in a single pass, so decoded text is not decoded again: "&amp;lt;" becomes "&lt;". Unknown
// entities stay as written.
std::string decodeEntities(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    std::size_t at = 0;
    while (at < value.size()) {
        char const c = value[at];
        if (c != '&') {
            text += c;
            ++at;
            continue;
        }
        std::size_t const semicolon = value.find(';', at + 1);
        if (semicolon == std::string_view::npos) {
            // No semicolon follows, so no entity can be complete from here on and the rest is
            // copied unchanged.
            text.append(value.substr(at));
            break;
        }
        std::string_view const entity = value.substr(at + 1, semicolon - at - 1);
        if (entity == "lt")
            text += '<';
        else if (entity == "gt")
            text += '>';
        else if (entity == "amp")
            text += '&';
        else if (entity == "quot")
            text += '"';
        else if (entity == "apos")
            text += '\'';
        else if (entity.starts_with('#'))
            appendNumbered(text, entity);
        else
            text.append(value.substr(at, semicolon - at + 1));
        at = semicolon + 1;
    }
    return text;
}

}  // namespace

// Expects start to lie just past the tag's name; a start beyond the text gives nullopt.
std::optional<std::map<std::string, std::string>> xmlAttributesAt(std::string_view text, std::size_t start) {
    std::map<std::string, std::string> attributes;
    std::size_t at = start;
    while (true) {
        while (at < text.size() && isXmlBlank(text[at])) ++at;
        if (at >= text.size()) return std::nullopt;
        if (text[at] == '/' || text[at] == '>') return attributes;
        std::size_t const equals = text.find('=', at);
        if (equals == std::string_view::npos) return std::nullopt;
        // Blanks before the equals sign are not part of the name: a = "1" is stored under "a".
        std::size_t nameEnd = equals;
        while (nameEnd > at && isXmlBlank(text[nameEnd - 1])) --nameEnd;
        std::string name(text.substr(at, nameEnd - at));
        at = equals + 1;
        while (at < text.size() && isXmlBlank(text[at])) ++at;
        if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return std::nullopt;
        // The value ends at the same kind of quote that opened it, so the other kind may appear
        // inside.
        std::size_t const closing = text.find(text[at], at + 1);
        if (closing == std::string_view::npos) return std::nullopt;
        // When a name is repeated, the last value wins.
        attributes[std::move(name)] = decodeEntities(text.substr(at + 1, closing - at - 1));
        at = closing + 1;
        if (at >= text.size()) return std::nullopt;
    }
}

std::optional<std::map<std::string, std::string>> xmlAttributes(std::string_view text, std::string_view tag) {
    std::string opening("<");
    opening.append(tag);
    for (std::size_t at = text.find(opening); at != std::string_view::npos; at = text.find(opening, at + 1)) {
        std::size_t const after = at + opening.size();
        if (after >= text.size()) return std::nullopt;
        char const next = text[after];
        // The character after the name must end it, or a search for "item" would stop at "<items".
        // The first true match decides: if its attributes do not parse, no later tag is tried.
        if (isXmlBlank(next) || next == '/' || next == '>') return xmlAttributesAt(text, after);
    }
    return std::nullopt;
}

}  // namespace kv::app
