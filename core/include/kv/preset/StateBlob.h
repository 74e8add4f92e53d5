#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kv/base/JsonFwd.h"
#include "kv/preset/Preset.h"

namespace kv {
class ModuleRegistry;
}

/// The saved state a plug-in host keeps with a project (and the app in its settings):
/// "KVBL", a version byte 1, then the CBOR of a session preset. Decoding treats the bytes
/// as outside input: whatever they hold, it answers with a result, never an exception.
/// Stateless: any thread.
namespace kv::preset {

/// Whether bytes may follow the CBOR value (a host may append its own data).
enum class Trailing { refuse = 0, allow = 1 };

/// The most automation slot values a state carries.
inline constexpr std::size_t maxAutomationSlots = 64;

/// The blob of `session`: the magic, the version byte, then the CBOR of its preset.
/// Empty for a session nested more than 63 levels deep, which no saved state may hold
/// (the engine never holds one). A host's automation slots hold values that no session
/// keeps (a slot bound to nothing still has its lane): when given, they travel beside
/// the session as the preset's "automationSlots", an array of numbers in 0..1, which
/// readers of other presets never look at.
std::vector<std::uint8_t> encodeState(json const& session, ModuleRegistry const& registry,
                                      std::span<float const> automationSlots = {});

/// The session preset held in `blob`, read and brought up to date like any preset, with
/// the automation slot values it carries (none from a state saved without them; an
/// unreadable list counts as none, as the session is what matters), or
/// the text that says why not ("the saved state is damaged" for anything undecodable,
/// nested too deep or holding text that is not UTF-8; "the saved state is too large"
/// past 16 MiB after the header, before anything is decoded).
[[nodiscard]] ReadResult decodeState(std::span<std::uint8_t const> blob, ModuleRegistry const& registry,
                                     Migrations const& migrations, Trailing trailing);

}  // namespace kv::preset
