/*
 * Translates log levels to their names and back through one table, whose position is the level's
 * numeric value.
 */
#include "kv/diag/Level.h"

#include <array>
#include <stdexcept>

namespace kv::diag {

namespace {
// The order must follow the numeric values of Level: both functions cast between index and level.
constexpr std::array<std::string_view, 4> levelNames{"debug", "info", "warning", "error"};
}

std::string_view levelName(Level level) {
    auto const index = static_cast<std::size_t>(level);
    if (index >= levelNames.size()) throw std::out_of_range("no such log level");
    return levelNames[index];
}

std::optional<Level> levelFromName(std::string_view name) noexcept {
    for (std::size_t i = 0; i < levelNames.size(); ++i)
        if (levelNames[i] == name) return static_cast<Level>(i);
    return std::nullopt;
}

}  // namespace kv::diag
