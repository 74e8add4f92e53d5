/*
 * Parses dotted version strings and orders them, ranking a prerelease below its release.
 * parseVersion trims the text, then checks three numbers and the prerelease identifiers, giving an
 * empty optional when a check fails. compareVersions parses both sides, compares the numbers and
 * only then the prereleases piece by piece.
 */
#include "kv/update/Version.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kv::update {
namespace {

// The pieces are views into text, so its storage must outlive them. Empty pieces are kept: "1..2"
// gives "1", "" and "2", and empty text gives one empty piece, which callers must reject.
std::vector<std::string_view> versionPieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t const end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}
bool allDigits(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

bool isIdentifierChar(char c) noexcept {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

/// Two digit strings compared as numbers of any length.
int compareNumbers(std::string_view a, std::string_view b) noexcept {
    auto const stripped = [](std::string_view text) {
        std::size_t const first = text.find_first_not_of('0');
        // An all-zero string keeps its last digit, so "000" becomes "0". Text must not be empty or
        // size() - 1 would wrap; compareIdentifiers ensures this through allDigits.
        return first == std::string_view::npos ? text.substr(text.size() - 1) : text.substr(first);
    };
    a = stripped(a);
    b = stripped(b);
    // Without leading zeros the longer string is the larger number, so "2" sorts below "11" with
    // no conversion that could overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int const order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int compareIdentifiers(std::string_view a, std::string_view b) noexcept {
    bool const aNumber = allDigits(a), bNumber = allDigits(b);
    if (aNumber && bNumber) return compareNumbers(a, b);
    // A numeric identifier ranks below one with letters or dashes.
    if (aNumber != bNumber) return aNumber ? -1 : 1;
    int const order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

std::optional<Version> parseVersion(std::string_view text) {
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    // Cut before looking for the dash, so "1.0.0+a-b" has no prerelease.
    text = text.substr(0, text.find('+'));
    std::size_t const dash = text.find('-');
    std::string_view const core = text.substr(0, dash);
    std::vector<std::string_view> const numbers = versionPieces(core, '.');
    if (numbers.size() != 3) return std::nullopt;
    Version version;
    std::int32_t* const fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        // Nine digits reach at most 999999999, which fits in an int32.
        if (numbers[i].size() > 9 || !allDigits(numbers[i])) return std::nullopt;
        std::int32_t value = 0;
        for (char const c : numbers[i]) value = value * 10 + (c - '0');
        *fields[i] = value;
    }
    if (dash != std::string_view::npos) {
        std::string_view const prerelease = text.substr(dash + 1);
        // A trailing dash, as in "1.2.3-", yields one empty identifier and fails here.
        for (std::string_view const identifier : versionPieces(prerelease, '.'))
            if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), isIdentifierChar))
                return std::nullopt;
        version.prerelease = prerelease;
    }
    return version;
}

int compareVersions(std::string_view a, std::string_view b) {
    std::optional<Version> const first = parseVersion(a), second = parseVersion(b);
    // Unparsable text ranks below any valid version, and two unparsable texts compare equal.
    if (!first || !second) return first ? 1 : second ? -1 : 0;
    for (auto const& [x, y] : {std::pair{first->major, second->major}, std::pair{first->minor, second->minor},
                               std::pair{first->patch, second->patch}})
        if (x != y) return x < y ? -1 : 1;
    if (first->prerelease.empty() || second->prerelease.empty()) {
        if (first->prerelease.empty() == second->prerelease.empty()) return 0;
        return first->prerelease.empty() ? 1 : -1;
    }
    std::vector<std::string_view> const left = versionPieces(first->prerelease, '.');
    std::vector<std::string_view> const right = versionPieces(second->prerelease, '.');
    for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i)
        if (int const order = compareIdentifiers(left[i], right[i]); order != 0) return order;
    // When all shared pieces match, the shorter list ranks lower: "alpha" is below "alpha.1".
    if (left.size() == right.size()) return 0;
    return left.size() < right.size() ? -1 : 1;
}

bool isPrerelease(std::string_view text) {
    std::optional<Version> const version = parseVersion(text);
    return version && !version->prerelease.empty();
}

}  // namespace kv::update
