#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kv::diag {

/// Severity of a log line, ordered.
enum class Level : std::uint8_t { debug = 0, info = 1, warning = 2, error = 3 };

/// "debug", "info", "warning" or "error". Throws std::out_of_range above error.
std::string_view levelName(Level level);
/// The level whose name is exactly `name` (case-sensitive, no blanks), else nothing.
std::optional<Level> levelFromName(std::string_view name) noexcept;

}  // namespace kv::diag
