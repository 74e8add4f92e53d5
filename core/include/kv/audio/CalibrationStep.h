#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kv::audio {

/// A step of the guided calibration.
enum class Step : std::int32_t {
    none = 0,
    input = 1,   ///< find the channel the guitar plays on
    buffer = 2,  ///< find the smallest buffer size without dropouts
    level = 3,   ///< measure the playing and derive the input trim
    quiet = 4,   ///< measure the noise floor, gate threshold and hum
};

/// "none", "input", "buffer", "level" or "quiet"; "none" for any other value.
std::string_view stepName(Step step) noexcept;
/// The step named exactly (case-sensitive, no trimming); "none" and anything else give none.
std::optional<Step> stepNamed(std::string_view name) noexcept;

}  // namespace kv::audio
