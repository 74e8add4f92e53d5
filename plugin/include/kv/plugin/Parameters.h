#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// The 76 host slots as a plug-in host sees them: a stable text id per slot, the CLAP id
/// hashed from it, the default, the kind, and the texts a host shows for a value (0..1).
/// The ids never follow what a slot is bound to, so automation survives a session change;
/// display names come from the engine instead. Pure functions; any thread.
namespace kv::host::parameters {

/// The number of host slots.
inline constexpr std::size_t count = 76;

/// `full`: the whole 32-bit hash (what the plug-in uses); `low31`: the hash masked with
/// 0x7fffffff, for hosts that keep ids in a signed 32-bit integer.
enum class IdWidth { full = 0, low31 = 1 };

/// "inputGain", "outputGain", "bypass", "scene", "macro1".."macro8", "slot1".."slot64";
/// empty from 76 on.
std::string idOf(std::size_t slot);
/// h = h * 31 + byte over the text id, wrapping at 2^32.
std::uint32_t clapIdOf(std::size_t slot, IdWidth width = IdWidth::full);
/// The first slot whose id (at this width) equals `id`; none for an unknown id.
std::optional<std::size_t> indexOfClapId(std::uint32_t id, IdWidth width = IdWidth::full);
/// 0 dB for the two gains, 0 for every other slot.
float defaultOf(std::size_t slot) noexcept;
/// Only slot 2 (bypass) is a switch.
bool isBypass(std::size_t slot) noexcept;
bool isBoolean(std::size_t slot) noexcept;
/// "-12.0 dB" for the gains, "On"/"Off" for bypass, "26%" for the rest.
std::string textOf(std::size_t slot, float value);
/// The value (0..1) a typed text stands for; none when it holds no number ("On" and "Off"
/// stand for the bypass's two values).
std::optional<float> valueOf(std::size_t slot, std::string_view text) noexcept;

}  // namespace kv::host::parameters
