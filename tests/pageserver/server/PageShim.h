#pragma once

#include <cstddef>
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

/// The most messages one POST may carry. The server answers each before it reads the
/// next request, so a body of tens of thousands would hold its one loop for seconds; the
/// shim sends a longer queue in several posts, and the server refuses a larger list.
inline constexpr std::size_t maxPostMessages = 256;

/// `html` with the bridge script and the shim put into its head. The shim defines
/// `__kv_post` once the event stream is open: messages queue up and go out one POST at a
/// time (at most maxPostMessages in each), so the server reads them in the order the page
/// sent them.
std::string pageWithShim(std::string_view html);

}  // namespace kv::pageserver
