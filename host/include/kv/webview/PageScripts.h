#pragma once

#include <string>
#include <string_view>

#include "kv/base/JsonFwd.h"

/// The texts that travel into the page: the bridge script that gives the page
/// `window.__KV__`, its insertion into the page's HTML, and the one-line scripts that
/// deliver replies and events. Pure text functions; any thread.
namespace kv::webview {

/// The page-side bridge script: `window.__KV__` with request, on and receive, a queue
/// that waits (polling every 10 ms) until `__kv_post` exists, and the {"loaded": true}
/// message once the document's content has loaded. Does nothing when `__KV__` exists.
std::string_view hostScript();

/// `html` with "<script>" + script + "</script>" put right after the first "<head...>"
/// tag (found without regard to case), or at the very start when there is none.
std::string withScript(std::string_view html, std::string_view script);

/// "window.__KV__&&window.__KV__.receive({"id":…,"value":…});" in compact JSON with every
/// character outside ASCII escaped and invalid UTF-8 replaced by U+FFFD.
std::string replyScript(long long id, json const& value);

/// The same with {"event":…,"payload":…}.
std::string eventScript(std::string_view event, json const& payload);

}  // namespace kv::webview
