#pragma once

#include <optional>
#include <string>

#include "kv/base/JsonFwd.h"
#include "kv/document/Intent.h"

namespace kv {

/// Reads the page's intent object: {"kind", "label", "operations"}. Gives nothing, with
/// `error` set to the refusal text, when it is not a usable intent; a "label" that is not
/// a text throws the JSON library's type error, which the endpoint reports. Intents read
/// here are always undoable.
[[nodiscard]] std::optional<Intent> intentFromJson(json const& value, std::string& error);

}  // namespace kv
