#pragma once

// How pack messages name things, shared by the pack sources.

#include <string>
#include <string_view>

#include "kv/base/Utf8.h"

namespace kv::pack::detail {

/// The text between two apostrophes, nothing escaped: every name inside a pack message.
/// Names from an archive or a folder may be any bytes; the message is UTF-8 (see
/// validUtf8), so that it can be logged and sent as it is.
inline std::string inQuotes(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.append(1, '\'').append(validUtf8(text)).append(1, '\'');
    return quoted;
}

}  // namespace kv::pack::detail
