#pragma once

// How pack messages name things, shared by the pack sources.

#include <string>
#include <string_view>

namespace kv::pack::detail {

/// The text between two apostrophes, nothing escaped: every name inside a pack message.
inline std::string inQuotes(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.append(1, '\'').append(text).append(1, '\'');
    return quoted;
}

}  // namespace kv::pack::detail
