#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kv::zip {

/// Decodes a raw DEFLATE stream (no zlib or gzip wrapper) into at most `limit` bytes.
/// On failure gives nothing and replaces `error` with a plain-English reason; bytes after
/// the final block are ignored. The output never holds more than `limit` bytes, so a
/// stream that would inflate beyond it costs no more memory than `limit`. Incomplete
/// Huffman codes are accepted (their unused bit patterns fail to decode), which zlib
/// would refuse. Pure: safe to call from several threads at once.
[[nodiscard]] std::optional<std::vector<std::byte>> inflate(std::span<std::byte const> input,
                                                            std::uint64_t limit, std::string& error);

}  // namespace kv::zip
