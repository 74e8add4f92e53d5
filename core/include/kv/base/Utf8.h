#pragma once

#include <string>
#include <string_view>

namespace kv {

/// Whether the bytes are well-formed UTF-8: no overlong forms, surrogates or code points
/// past U+10FFFF. The JSON writer throws on anything else, and Linux file names may be
/// any bytes, so text from outside is checked here before it can become JSON.
bool isValidUtf8(std::string_view text) noexcept;

/// The text as well-formed UTF-8, for every text that leaves the process (log lines,
/// reports, replies, state): each byte that does not begin a well-formed sequence, and
/// each sequence cut short, becomes U+FFFD; valid text comes back unchanged. Allocates.
std::string validUtf8(std::string_view text);

}  // namespace kv
