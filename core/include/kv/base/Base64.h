#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

/// Standard base64 ("+/" alphabet, "=" padding, no line breaks) for binary data inside
/// JSON requests. Decoding is strict: whitespace, URL-safe letters or misplaced padding
/// give nothing.
[[nodiscard]] std::optional<std::vector<std::byte>> decodeBase64(std::string_view text);
std::string encodeBase64(std::span<std::byte const> bytes);

}  // namespace kv
