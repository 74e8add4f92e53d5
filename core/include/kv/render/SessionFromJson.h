#pragma once

#include <optional>
#include <string>

#include "kv/base/JsonFwd.h"

namespace kv {
class ModuleRegistry;
}

namespace kv::render {

/// A session document for offline use from a session, a bare rig ({"nodes": …}) or a
/// preset document (read and brought up to date; its notes are dropped). A rig becomes
/// the first track of the default session. On failure says why in `error`.
[[nodiscard]] std::optional<json> sessionFromJson(json const& document, ModuleRegistry const& registry,
                                                  std::string& error);
/// The same with the built-in modules, for callers without a registry of their own.
[[nodiscard]] std::optional<json> sessionFromJson(json const& document, std::string& error);

}  // namespace kv::render
