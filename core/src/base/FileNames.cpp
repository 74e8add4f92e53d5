/*
 * Helpers for names that come from paths: one finds control bytes, one finds entries that would
 * collide where case is ignored, and one makes a name fit to show in a message. Case folding
 * covers ASCII letters only, so names that differ in the case of other letters are not reported.
 */
#include "kv/base/FileNames.h"

#include <map>

#include "kv/base/Utf8.h"

namespace kv {
namespace {

std::string foldedCase(std::string_view text) {
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return folded;
}

void appendEscaped(std::string& into, char c) {
    switch (c) {
        case '\n':
            into += "\\n";
            return;
        case '\r':
            into += "\\r";
            return;
        case '\t':
            into += "\\t";
            return;
        case '\0':
            into += "\\0";
            return;
        default:
            break;
    }
    auto const byte = static_cast<unsigned char>(c);
    // Control bytes without a short form become two hex digits: 27 is written as \x1b.
    if (byte < 32 || byte == 127) {
        constexpr char digits[] = "0123456789abcdef";
        into.append("\\x").append(1, digits[byte >> 4]).append(1, digits[byte & 15]);
        return;
    }
    into.push_back(c);
}

}  // namespace

bool hasControlByte(std::string_view text) noexcept {
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127) return true;
    }
    return false;
}

std::optional<std::pair<std::string, std::string>> caseOnlyClash(std::span<std::string const> paths) {
    // Every folder a path opens is an entry of the folder above it too, so each prefix
    // ending at a "/" is compared as well as the whole name.
    std::map<std::string, std::string> firstByFolded;
    for (std::string const& path : paths) {
        std::size_t end = 0;
        while (end != std::string::npos) {
            // Searching from end + 1 moves past the last "/" and also skips one that opens the
            // path, so no empty prefix is compared.
            end = path.find('/', end + 1);
            std::string const entry = path.substr(0, end);
            auto const [place, added] = firstByFolded.try_emplace(foldedCase(entry), entry);
            // The same spelling again is no clash, as files share folders. "Kits/a" then "kits/b"
            // returns "Kits" and "kits".
            if (!added && place->second != entry) return std::pair{place->second, entry};
        }
    }
    return std::nullopt;
}

std::string quotedName(std::string_view text) {
    // Cleaned before escaping, which then works on single bytes.
    std::string const valid = validUtf8(text);
    std::string quoted;
    quoted.reserve(valid.size() + 2);
    quoted.push_back('\'');
    for (char const c : valid) appendEscaped(quoted, c);
    quoted.push_back('\'');
    return quoted;
}

}  // namespace kv
