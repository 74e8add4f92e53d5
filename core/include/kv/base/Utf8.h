#pragma once

#include <string_view>

namespace kv {

/// Whether the bytes are well-formed UTF-8: no overlong forms, surrogates or code points
/// past U+10FFFF. The JSON writer throws on anything else, and Linux file names may be
/// any bytes, so text from outside is checked here before it can become JSON.
bool isValidUtf8(std::string_view text) noexcept;

}  // namespace kv
