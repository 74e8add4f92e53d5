/*
 * Checks and combines the addresses a feed uses. urlProblem judges a full https address; resolve
 * turns a reference into what to fetch, either as it stands or joined to the folder of its base.
 * percentDecoded and hasOddSegment work on plain path text, and resolve uses the latter to refuse
 * a reference. Failures come back as a text or an empty optional.
 */
#include "kv/feed/Address.h"

#include <cstddef>

namespace kv::feed {
namespace {

constexpr std::string_view httpsScheme = "https://";
constexpr std::size_t longestAddress = 2000;

/// Printable (33..126) and none of the nine characters that are never left bare in an
/// address we fetch.
bool isAddressByte(char c) noexcept {
    auto const byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) return false;
    return std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
}

bool allAddressBytes(std::string_view text) noexcept {
    for (char const c : text)
        if (!isAddressByte(c)) return false;
    return true;
}

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string quoted(std::string_view text) {
    std::string out("'");
    out.append(text).append("'");
    return out;
}

}  // namespace

std::string urlProblem(std::string_view address) {
    // The length goes first, which keeps the address quoted in the later messages to 2000
    // characters. An empty return means no problem was found.
    if (address.size() > longestAddress) return "the address is too long";
    if (!address.starts_with(httpsScheme))
        return quoted(address) + " does not start with https://: feeds are fetched over HTTPS only";
    std::string_view const rest = address.substr(httpsScheme.size());
    // The host ends at the first '/', '?' or '#', so an '@' is refused before that point but may
    // stand in the path.
    std::string_view const host = rest.substr(0, rest.find_first_of("/?#"));
    if (allAddressBytes(address) && !host.empty() && host.find('@') == std::string_view::npos) return {};
    return quoted(address) + " is not a usable web address";
}

std::optional<std::string> resolve(std::string_view base, std::string_view reference, std::string& error) {
    // A "://" anywhere makes the reference count as absolute, so it is either a full https address
    // or refused, and is never joined to the base.
    bool const absolute = reference.find("://") != std::string_view::npos || reference.starts_with("http:") ||
                          reference.starts_with("file:") || reference.starts_with("data:");
    if (absolute) {
        if (reference.starts_with(httpsScheme)) {
            std::string problem = urlProblem(reference);
            if (problem.empty()) return std::string(reference);
            error = std::move(problem);
            return std::nullopt;
        }
        error = quoted(reference) + " is not https: only https addresses are fetched";
        return std::nullopt;
    }
    if (reference.empty() || reference.size() > longestAddress || reference.starts_with('/') ||
        reference.find_first_of("?#") != std::string_view::npos || !allAddressBytes(reference) ||
        hasOddSegment(reference)) {
        error = quoted(reference) + " is not a usable relative address";
        return std::nullopt;
    }
    std::string_view folder = base.substr(0, base.find_first_of("?#"));
    std::size_t const from = folder.starts_with(httpsScheme) ? httpsScheme.size() : 0;
    std::size_t const slash = folder.find_last_of('/');
    std::string resolved;
    // The last slash of the scheme is at place 7, below `from` = 8, so a base of just scheme and
    // host has nothing to cut and gets a "/" added. Otherwise what follows the last slash goes:
    // base "a/b/index.json" with "x.bin" gives "a/b/x.bin".
    if (slash == std::string_view::npos || slash < from) {
        resolved.append(folder).append("/");
    } else {
        resolved.append(folder.substr(0, slash + 1));
    }
    resolved.append(reference);
    return resolved;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            decoded.push_back(text[at]);
            continue;
        }
        // An escape needs three characters, so "a%4" ends here with two left. "%4B" becomes 4 * 16
        // + 11 = 75, the letter K.
        if (text.size() - at < 3) return std::nullopt;
        int const high = hexValue(text[at + 1]);
        int const low = hexValue(text[at + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        at += 2;
    }
    return decoded;
}

bool hasOddSegment(std::string_view path) noexcept {
    // Without a further slash, substr takes the whole rest as the last segment. "a//b", "a/" and
    // an empty path each hold an empty segment and so count as odd.
    while (true) {
        std::size_t const slash = path.find('/');
        std::string_view const segment = path.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") return true;
        if (slash == std::string_view::npos) return false;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace kv::feed
