#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace kv::feed::detail {

/// The whole file when its size can be read and is at most `maximum` bytes; none when it
/// is larger, or cannot be opened or read whole.
std::optional<std::vector<std::byte>> readFile(std::filesystem::path const& path, std::uint64_t maximum);

}  // namespace kv::feed::detail
