#pragma once

// The reply envelope every page request gets, whoever answers it: the engine, the host's
// session or the app's parts.

#include <string>
#include <utility>
#include <vector>

#include "kv/base/Json.h"

namespace kv::protocol {

/// {"ok": true, "value": value}.
inline json answer(json value) {
    json reply = json::object();
    reply["ok"] = true;
    reply["value"] = std::move(value);
    return reply;
}

/// {"ok": false, "error": text}.
inline json failure(std::string text) {
    json reply = json::object();
    reply["ok"] = false;
    reply["error"] = std::move(text);
    return reply;
}

/// {"ok": true, "value": {"notes": notes}}, the reply of a request that loaded something.
inline json notesReply(std::vector<std::string> const& notes) {
    return answer(json::object({{"notes", json(notes)}}));
}

}  // namespace kv::protocol
