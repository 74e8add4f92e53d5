#pragma once

#include <string>
#include <string_view>

/// The page as this server hands it to a browser: the host's bridge script and, only
/// here, a shim that carries the bridge's messages over HTTP.
namespace kv::pageserver {

/// Where the shim posts the bridge's messages (a JSON array of them per POST, in order)
/// and where it opens the server-sent event stream that brings back replies and events.
/// Both carry "?page=" and the page's own random name, so a reloaded page gets only its
/// own replies.
inline constexpr std::string_view postPath = "/kv/post";
inline constexpr std::string_view eventsPath = "/kv/events";

/// `html` with the bridge script and the shim put into its head. The shim defines
/// `__kv_post` once the event stream is open: messages queue up and go out one POST at a
/// time, so the server reads them in the order the page sent them.
std::string pageWithShim(std::string_view html);

}  // namespace kv::pageserver
