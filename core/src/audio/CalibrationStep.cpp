/*
 * Converts between a Step and its text name: a value outside 1 to 4 reads as "none", while the
 * text "none" itself parses to no step at all.
 */
#include "kv/audio/CalibrationStep.h"

#include <array>

namespace kv::audio {

namespace {
constexpr std::array<std::string_view, 5> stepNames{"none", "input", "buffer", "level", "quiet"};
}

std::string_view stepName(Step step) noexcept {
    auto const index = static_cast<std::int32_t>(step);
    return index >= 1 && index <= 4 ? stepNames[static_cast<std::size_t>(index)] : stepNames[0];
}

std::optional<Step> stepNamed(std::string_view name) noexcept {
    for (std::size_t i = 1; i < stepNames.size(); ++i)
        if (stepNames[i] == name) return static_cast<Step>(i);
    return std::nullopt;
}

}  // namespace kv::audio
