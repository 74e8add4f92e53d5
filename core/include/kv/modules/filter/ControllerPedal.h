#pragma once

#include <array>
#include <cstdint>

namespace kv::modules::filter {

/// The MIDI controllers an expression pedal may send, by "Pedal CC" choice: none, then
/// expression (11), foot (4), modulation wheel (1) and volume (7).
struct ControllerPedal {
    static constexpr std::array<std::int32_t, 5> numbers{-1, 11, 4, 1, 7};
};

}  // namespace kv::modules::filter
