/*
 * Orders version texts part by part, split at the dots. compareVersions() takes one head off each
 * text per round and stops at the first pair that differs. Short all-digit heads compare as
 * numbers, others byte by byte.
 */
#include "kv/feed/Version.h"

#include <algorithm>
#include <cstdint>

namespace kv::feed {
namespace {

/// Takes the text before the first "." off `text` (all of it when there is no dot).
std::string_view takeHead(std::string_view& text) noexcept {
    std::size_t const dot = text.find('.');
    std::string_view const head = text.substr(0, dot);
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
    return head;
}

/// 18 digits always fit a signed 64-bit number, so such heads compare as numbers.
bool isShortNumber(std::string_view head) noexcept {
    return !head.empty() && head.size() <= 18 &&
           std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t numberOf(std::string_view digits) noexcept {
    std::uint64_t value = 0;
    for (char const c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

// Numbers make 10 come after 9 and 01 equal 1. If either head is not a short number, both compare
// as unsigned bytes, and a head that is the start of the other comes first.
int compareHeads(std::string_view a, std::string_view b) noexcept {
    if (isShortNumber(a) && isShortNumber(b)) {
        std::uint64_t const left = numberOf(a), right = numberOf(b);
        return left < right ? -1 : (left > right ? 1 : 0);
    }
    std::size_t const shorter = std::min(a.size(), b.size());
    for (std::size_t at = 0; at < shorter; ++at) {
        auto const left = static_cast<unsigned char>(a[at]), right = static_cast<unsigned char>(b[at]);
        if (left != right) return left < right ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) noexcept {
    // A text that has run out supplies empty heads, so "1" comes before "1.0". A dot at the very
    // end adds no head, so "1." equals "1".
    while (!a.empty() || !b.empty()) {
        int const order = compareHeads(takeHead(a), takeHead(b));
        if (order != 0) return order;
    }
    return 0;
}

}  // namespace kv::feed
