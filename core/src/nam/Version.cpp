/*
 * Parses three-part version texts and grades them against the supported range. Two readings work
 * together: a lenient one that follows C's integer parsing, and a strict one that admits only
 * digits and two dots. The grading applies the strict test first, so a text that merely parses,
 * such as " 1.2.3x", is still unsupported.
 */
#include "kv/nam/Version.h"

#include <cctype>
#include <climits>
#include <cstdint>

namespace kv::nam {

namespace {

// One part, converted as C's strtol-based integer parsing does it: leading blanks, an
// optional sign, then digits up to the first non-digit.
std::optional<int> leadingInteger(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::int64_t value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        // Testing after each digit keeps the value at most INT_MAX before the next multiplication,
        // so the 64-bit total cannot overflow however long the text is.
        if (value > INT_MAX) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    // Lets "-0" through as 0 but rejects "-1", since a version part cannot be negative.
    if (negative && value > 0) return std::nullopt;
    return static_cast<int>(value);
}

bool isStrictVersionText(std::string_view text) noexcept {
    int dots = 0;
    bool digitInPart = false;
    for (char const c : text) {
        if (c == '.') {
            // An empty part ends here: in "1..3" the second dot finds no digit since the first.
            if (!digitInPart) return false;
            ++dots;
            digitInPart = false;
        } else if (c >= '0' && c <= '9') {
            digitInPart = true;
        } else {
            return false;
        }
    }
    // The digit flag covers the last part, so "1.2." fails although it has two dots.
    return dots == 2 && digitInPart;
}

}  // namespace

std::optional<Version> parseVersion(std::string_view text) noexcept {
    std::size_t const firstDot = text.find('.');
    if (firstDot == std::string_view::npos) return std::nullopt;
    std::size_t const secondDot = text.find('.', firstDot + 1);
    if (secondDot == std::string_view::npos) return std::nullopt;
    auto const major = leadingInteger(text.substr(0, firstDot));
    auto const minor = leadingInteger(text.substr(firstDot + 1, secondDot - firstDot - 1));
    auto const patch = leadingInteger(text.substr(secondDot + 1));
    if (!major || !minor || !patch) return std::nullopt;
    return Version{*major, *minor, *patch};
}

VersionSupport versionSupport(std::string_view text) noexcept {
    if (!isStrictVersionText(text)) return VersionSupport::unsupported;
    // Well-formed but too large for an int: not supported rather than an error.
    auto const version = parseVersion(text);
    if (!version) return VersionSupport::unsupported;
    if (*version < earliestSupportedVersion) return VersionSupport::unsupported;
    if (version->major > latestFullySupportedVersion.major || version->minor > latestFullySupportedVersion.minor)
        return VersionSupport::unsupported;
    // Major and minor are no higher than the latest ones here, so a greater version differs only
    // by a higher patch number.
    if (*version > latestFullySupportedVersion) return VersionSupport::partial;
    return VersionSupport::full;
}

bool isVersionSupported(std::string_view text) noexcept {
    return versionSupport(text) != VersionSupport::unsupported;
}

}  // namespace kv::nam
