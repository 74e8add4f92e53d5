#pragma once

#include <string_view>

namespace kv::feed {

/// Orders the dotted version texts a feed lists: -1 when `a` comes before `b`, 0 when
/// equal, 1 after. Heads between dots of 1 to 18 digits compare as numbers, anything
/// else byte by byte with a prefix first; so 1.10 > 1.9, 1.0 > 1, 1. == 1, 01 == 1 and
/// 1.0-beta > 1.0. The feed client's "update" does not use it: that is a change of hash.
[[nodiscard]] int compareVersions(std::string_view a, std::string_view b) noexcept;

}  // namespace kv::feed
